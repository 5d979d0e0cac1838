// milter/policy_state.h - the policy file and its footers, loaded, swapped
// in whole on a reload.
//
// A loaded_policy is the parsed file and one filter for each of its footer
// sets; it never changes once made.  policy_holder keeps the current one
// behind a shared_ptr: a message takes the pointer when its filter is chosen
// and keeps it to its end, so a reload never pulls a filter from under a
// message in flight, and the old filters go when the last such message ends.
// A reload that fails (a policy that does not parse, a footer file that
// cannot be read, or a new policy under which no message could get a
// footer: no footer set, no mail outgoing, or no rule choosing a set) leaves the current one in
// place; the first load takes any policy that parses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "fields/directory.h"
#include "filter/filter.h"
#include "policy/policy.h"

namespace trailmarker {

// daemon_directory - the LDAP directory where names (made here: it keeps
// its answers for as long as the daemon runs), or null for a CSV file or
// none, which the filter reads itself; throws failure with
// settings.failure_status when it cannot be used
std::unique_ptr<sender_directory> daemon_directory(const std::string& where,
                                                   const directory_settings& settings);

// loaded_policy - a parsed policy file and one filter for each of its
// footer sets, made whole or not at all; it never changes once made
class loaded_policy {
 public:
  // load - the file and a filter for each footer set; on failure null, with
  // the error ("FILE:LINE: reason", or a footer file's error) and the status
  // to exit with at start
  static std::shared_ptr<const loaded_policy> load(const std::string& path, std::string& error,
                                                   int& status);

  // rules - the parsed file
  const policy& rules() const { return rules_; }

  // choose - the filter for a message, or null to leave it alone; why in reason
  const filter* choose(const message_facts& facts, std::string& reason) const;

  // set_of - the name of the footer set f was made for, or null when f is
  // none of this policy's filters
  const std::string* set_of(const filter* f) const;

  // fields_of_envelope - whether f's footer set fills its fields for the
  // envelope sender (fields_sender=envelope), not the From: header's
  bool fields_of_envelope(const filter* f) const;

 private:
  explicit loaded_policy(policy rules) : rules_(std::move(rules)) {}

  policy rules_;
  // The LDAP directories the filters ask, made before them, gone after them.
  std::vector<std::unique_ptr<sender_directory>> directories_;
  std::vector<std::unique_ptr<filter>> filters_;
  std::map<std::string, const filter*> filter_of_set_;  // by footer set name, into filters_
  std::set<const filter*> envelope_fields_;             // fields_sender=envelope
};

// file_identity - what tells a changed file: device, inode, size, mtime
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const file_identity& o) const;
};

// identity_of - the file's identity, or none when it cannot be seen
std::optional<file_identity> identity_of(const std::string& path);

// How long a changed policy file must stay as it is before it is read: an
// editor or a package may still be writing it.
inline constexpr std::chrono::seconds policy_settle_time{2};
// A reload asked for waits for the file to be quiet, looking this often, for
// this long at most while it keeps changing (then it is read as it is).
inline constexpr std::chrono::milliseconds policy_quiet_poll{100};
inline constexpr std::chrono::seconds policy_quiet_wait_limit{30};

class policy_holder {
 public:
  enum class result { unchanged, reloaded, failed };
  using clock = std::chrono::steady_clock;

  explicit policy_holder(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // load - read the file now: the new policy in place, or the current one
  // kept and error set; status as loaded_policy::load
  result load(std::string& error, int& status);

  // load_when_quiet - the same once the file has stopped changing, as
  // reload_if_changed waits for it (modified policy_settle_time ago or
  // longer, or the same identity for policy_settle_time): for a reload asked
  // for, which may come while the file is still being written
  result load_when_quiet(std::string& error, int& status);

  // reload_if_changed - at most once a second (by now): when the file's
  // identity differs from the one last read and it has stopped changing
  // (the same identity seen policy_settle_time apart, or modified
  // policy_settle_time ago or longer), load it: a file an editor is still
  // writing is not read half written.  A file that failed is not read again
  // until it changes again.  A check already running in another thread is not waited for.
  result reload_if_changed(clock::time_point now, std::string& error);

  // current - the policy in use (null before the first good load)
  std::shared_ptr<const loaded_policy> current() const;

 private:
  result load_locked(std::string& error, int& status);

  std::string path_;
  mutable std::mutex current_mutex_;  // guards current_
  std::shared_ptr<const loaded_policy> current_;
  std::mutex load_mutex_;  // one load at a time; guards the rest
  std::optional<file_identity> seen_;
  std::optional<clock::time_point> last_check_;
  std::optional<file_identity> settling_;  // a changed identity, and when it was first seen
  clock::time_point settling_since_{};
};

}  // namespace trailmarker
