// milter/milter.h - the daemon: libmilter's callbacks around
// incoming_message, and the start-up.
//
// libmilter runs each connection from the mail server on a thread of its
// own; a connection's state (its facts and the message in progress) hangs
// off the connection's context, and the filters (the command line's, or one
// for each footer set of a policy file) are shared read-only by all of
// them.  A policy is read at start and again on SIGUSR1 or when its file
// has changed (see policy_state.h).  Every message ends in one of three ways: accepted with
// the filter's edits, accepted as it came (unchanged, or by -a after a failure), or deferred with a
// 4xx.  It is never rejected.  One line goes to the mail log for each, with the queue ID.
//
// The process's state is one milter_daemon, made in main.  libmilter's
// callbacks carry no context of the process, only of the connection, so the
// daemon is reached through one pointer, set while it exists (one at a time);
// a connection is made with a reference to it and asks it for the rest.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "milter/metrics.h"
#include "milter/options.h"
#include "milter/policy_state.h"
#include "milter/socket_path.h"
#include "policy/policy.h"

namespace trailmarker {

// milter_daemon - the settings, the filters, the spool directory, the
// listening sockets and the stop: everything the process holds beyond one
// connection.  The settings and the command line's filter are fixed before
// the first connection; the policy's filters are swapped whole on a reload.
class milter_daemon {
 public:
  milter_daemon();
  ~milter_daemon();
  milter_daemon(const milter_daemon&) = delete;
  milter_daemon& operator=(const milter_daemon&) = delete;

  // run - the program: options, footers, socket, then serve until stopped;
  // returns the exit status
  int run(int argc, char** argv);

  // What a connection asks of the process, from libmilter's threads.

  // stopping - a stop was asked for: no new connections or messages
  bool stopping() const { return stopping_; }

  // connection_opened - the policy file read again when it has changed
  // (looked at once a second at most); nothing without a policy
  void connection_opened();

  // choose - the filter for a message with these facts, or null to leave it
  // alone (why in reason; empty without a policy); rules holds the policy
  // the filter belongs to, to be kept until the message ends
  const filter* choose(const message_facts& facts, std::shared_ptr<const loaded_policy>& rules,
                       std::string& reason) const;

  // spool_directory - where messages are spooled, absolute (the daemon runs in /)
  const char* spool_directory() const { return spool_directory_.c_str(); }

  // accept_on_failure - -a: a message that cannot be filtered is accepted unchanged, not deferred
  bool accept_on_failure() const { return settings_.accept_on_failure; }

  // audit - --audit, or the policy's "mode audit": every choice made and
  // logged as it would be, every message passed unchanged
  bool audit(const loaded_policy* rules) const {
    return settings_.audit || (rules != nullptr && rules->rules().audit());
  }

  // message_started, message_ended - a message being filtered, counted
  // between the two: a stop waits for it
  void message_started() {
    ++messages_in_flight_;
    metrics_.message_started();
  }

  void message_ended() {
    --messages_in_flight_;
    metrics_.message_ended();
  }

  // metrics - the counters --metrics serves
  milter_metrics& metrics() { return metrics_; }

 private:
  int load_policy_filters();
  void log_reload(policy_holder::result result, const std::string& error) const;
  void count_load(policy_holder::result result, policy_holder::clock::time_point started);
  bool reload_policy(std::string& outcome_text);
  int open_socket();
  void take_listeners(const std::vector<int>& before);
  void wake(int listener) const;
  void stop();
  void release_socket_lock();
  void take_signals();

  milter_options settings_;
  std::unique_ptr<sender_directory> command_line_directory_;  // its LDAP directory, if any
  std::unique_ptr<filter> command_line_filter_;               // without a policy
  std::unique_ptr<policy_holder> policy_;                     // with one (-c)
  std::string spool_directory_;
  std::atomic<bool> stopping_{false};       // asked to stop: no new messages
  std::atomic<int> messages_in_flight_{0};  // being filtered, waited for at a stop
  // The sockets libmilter listens on, woken when the milter stops; a unix
  // socket's private name (libmilter's) and the name it is at now, the public
  // one while the milter serves, with its identity there.
  std::vector<int> listeners_;
  std::string private_name_;
  std::string unix_path_;
  std::optional<socket_identity> our_socket_;
  int socket_lock_ = -1;                    // the lock on a unix socket's path, while held
  std::atomic<bool> listener_gone_{false};  // libmilter's listener has returned
  // For the thread that calls smfi_stop; released more than once, harmlessly.
  std::counting_semaphore<> stop_asked_{0};
  unsigned reloads_ = 0;  // reloads asked for, numbered for systemd
  milter_metrics metrics_;
  std::unique_ptr<metrics_server> metrics_server_;  // with --metrics
};

}  // namespace trailmarker
