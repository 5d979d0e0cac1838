// milter/milter.cpp - libmilter's callbacks, the log lines, the start-up.
#include "milter/milter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "milter/message.h"
#include "milter/options.h"
#include "milter/policy_state.h"
#include "milter/socket_path.h"

namespace trailmarker {

static constexpr const char* program_name = "trailmarker-milter";
static constexpr const char* no_queue_id = "NOQUEUE";

// the_daemon - the one milter_daemon while it exists, for libmilter's
// callbacks: they carry the connection's context and nothing of the process
static milter_daemon* the_daemon = nullptr;

static std::string macro(SMFICTX* ctx, const char* name) {
  const char* value = smfi_getsymval(ctx, const_cast<char*>(name));
  return value == nullptr ? std::string() : std::string(value);
}

static std::string queue_id(SMFICTX* ctx) {
  std::string id = macro(ctx, "i");
  return id.empty() ? no_queue_id : id;
}

// message_log - a run's warnings, each under the message's queue ID
class message_log final : public log_t {
 public:
  explicit message_log(std::string id) : id_(std::move(id)) {}

  void write(int priority, const char* message, bool with_errno, int error_number) override {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // -Wpedantic calls %m (glibc's errno text) non-ISO
    if (with_errno) {
      errno = error_number;
      syslog(LOG_MAIL | priority, "%s: %s (%m)", id_.c_str(), message);
    } else {
      syslog(LOG_MAIL | priority, "%s: %s", id_.c_str(), message);
    }
#pragma GCC diagnostic pop
  }

 private:
  std::string id_;
};

// milter_editor - the edits as libmilter's end-of-message requests
class milter_editor final : public message_editor {
 public:
  explicit milter_editor(SMFICTX* ctx) : ctx_(ctx) {}

  bool change_header(const char* name, int index, const char* value) override {
    return smfi_chgheader(ctx_, const_cast<char*>(name), index, const_cast<char*>(value)) ==
           MI_SUCCESS;
  }

  bool add_header(const char* name, const char* value) override {
    return smfi_addheader(ctx_, const_cast<char*>(name), const_cast<char*>(value)) == MI_SUCCESS;
  }

  bool replace_body(const unsigned char* from, std::size_t n) override {
    return smfi_replacebody(ctx_, const_cast<unsigned char*>(from), static_cast<int>(n)) ==
           MI_SUCCESS;
  }

 private:
  SMFICTX* ctx_;
};

// warn_if_nothing_outgoing - a policy under which no message gets a footer
static void warn_if_nothing_outgoing(const loaded_policy& loaded) {
  const policy& rules = loaded.rules();
  const char* why = !rules.defines_outgoing() ? milter_msg::nothing_outgoing
                    : !rules.footer_sets().empty() && !rules.chooses_a_set()
                        ? milter_msg::nothing_chosen
                        : nullptr;
  if (why != nullptr) syslog(LOG_MAIL | LOG_WARNING, "%s: %s", rules.file().c_str(), why);
}

// deferred - the temporary failure the client is told of
static sfsistat deferred(SMFICTX* ctx) {
  smfi_setreply(ctx, const_cast<char*>("451"), const_cast<char*>("4.3.0"),
                const_cast<char*>("message could not be filtered; try again later"));
  return SMFIS_TEMPFAIL;
}

static const char* verdict_text(verdict_t verdict) {
  switch (verdict) {
    case verdict_t::unchanged: return "passed unchanged";
    case verdict_t::footers_placed: return "footers placed";
    case verdict_t::re_enveloped: return "footers placed, re-enveloped";
  }
  return "";
}

namespace {

// What the message's steps so far come to.
enum class state_t { go_on, leave_alone, failed };

// connection - one SMTP session's state, at its libmilter context: what the
// server agreed to send, the envelope, and the message in progress.  It is
// made with the daemon, which it asks for the filter, the spool and whether
// to stop.  A message is counted in flight from its filter's choice until
// reset_message.
class connection {
 public:
  explicit connection(milter_daemon& daemon) : daemon_(daemon) {}

  // negotiated - what the server sends and waits for, from the steps agreed to
  void negotiated(unsigned long steps) {
    with_leading_space_ = (steps & SMFIP_HDR_LEADSPC) != 0;
    header_replies_ = (steps & SMFIP_NR_HDR) == 0;
    body_replies_ = (steps & SMFIP_NR_BODY) == 0;
  }

  // header_replies - the server waits for a reply to each header
  bool header_replies() const { return header_replies_; }

  // body_replies - and to each piece of the body
  bool body_replies() const { return body_replies_; }

  // connected - the client's facts; deferred while the daemon stops
  sfsistat connected(SMFICTX* ctx, const _SOCK_ADDR* address);
  // envelope_from - a new message's sender, the last one forgotten
  sfsistat envelope_from(SMFICTX* ctx, char** argv);

  // recipient - one more of the message's recipients
  void recipient(const char* address) {
    if (address != nullptr) facts_.recipients.emplace_back(address);
  }

  // data_step - the message's data, a header, the end of the headers or a
  // piece of the body, taken while the message is filtered; the reply, or
  // none where the server asked for none (what has gone wrong then waits for
  // the next step that has one)
  template <typename Step>
  sfsistat data_step(SMFICTX* ctx, bool replies, Step step) {
    return guarded(ctx, replies, [&] {
      state_t state = where_now(ctx);
      if (state == state_t::go_on) {
        step(message_);
        state = where_now(ctx);
      }
      return replies ? reply(ctx, state) : SMFIS_NOREPLY;
    });
  }

  // guarded - step's reply; where memory runs out in it, the message is
  // forgotten and deferred, now (replies) or at the next step that has a
  // reply: whatever fails to allocate, the process lives on
  template <typename Step>
  sfsistat guarded(SMFICTX* ctx, bool replies, Step step) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      return short_of_memory(ctx, replies);
    }
  }

  // end_of_message - the message filtered and its edits sent, then forgotten
  sfsistat end_of_message(SMFICTX* ctx);
  // reset_message - the envelope and the message forgotten, the connection kept
  void reset_message();

 private:
  state_t where_now(SMFICTX* ctx);
  sfsistat reply(SMFICTX* ctx, state_t state);
  sfsistat short_of_memory(SMFICTX* ctx, bool replies);
  sfsistat give_up(SMFICTX* ctx, const outcome& why);
  void count(message_result result);

  milter_daemon& daemon_;
  bool with_leading_space_ = false;  // the server sends the blank after each header's colon
  bool header_replies_ = true;
  bool body_replies_ = true;
  message_facts facts_;
  const filter* chosen_ = nullptr;
  bool audit_ = false;  // the choice logged, the message passed unchanged
  // What chosen_ belongs to, kept to the message's end.
  std::shared_ptr<const loaded_policy> rules_;
  std::string reason_;          // the policy's, for the log
  bool data_started_ = false;   // the message's data, or whatever of it comes first, has come
  bool in_flight_ = false;      // counted in the daemon's messages in flight
  bool out_of_memory_ = false;  // the message failed to allocate: deferred to its end
  std::chrono::steady_clock::time_point started_;  // the message's data came
  incoming_message message_;
};

// count - the message's end in the daemon's counters, with its footer set
void connection::count(message_result result) {
  const std::string* set =
      rules_ != nullptr && chosen_ != nullptr ? rules_->set_of(chosen_) : nullptr;
  std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started_;
  daemon_.metrics().message_done(result, set != nullptr ? *set : std::string(), taken.count());
}

sfsistat connection::connected(SMFICTX* ctx, const _SOCK_ADDR* address) {
  if (daemon_.stopping()) return SMFIS_TEMPFAIL;
  daemon_.connection_opened();
  char text[INET6_ADDRSTRLEN] = "";
  if (address != nullptr && address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  facts_.client = parse_ip_address(text);  // none for a local or unknown client
  facts_.daemon_name = macro(ctx, "{daemon_name}");
  return SMFIS_CONTINUE;
}

sfsistat connection::envelope_from(SMFICTX* ctx, char** argv) {
  reset_message();
  if (daemon_.stopping()) return deferred(ctx);
  facts_.sender = argv[0] == nullptr ? "" : argv[0];
  facts_.authenticated = !macro(ctx, "{auth_authen}").empty();
  return SMFIS_CONTINUE;
}

// give_up - a message that cannot be filtered: logged, then deferred, or
// with -a (and in audit mode, which must not hold up mail) accepted as it
// came; its spool files are emptied
sfsistat connection::give_up(SMFICTX* ctx, const outcome& why) {
  message_.discard();
  chosen_ = nullptr;
  std::string id = queue_id(ctx);
  std::string text = why.text();
  const bool accepted = daemon_.accept_on_failure() || audit_;
  count(accepted ? message_result::accepted_failure : message_result::deferred_failure);
  if (accepted) {
    syslog(LOG_MAIL | LOG_ERR, "%s: filter failed: %s; accepted unchanged", id.c_str(),
           text.c_str());
    return SMFIS_ACCEPT;
  }
  syslog(LOG_MAIL | LOG_ERR, "%s: filter failed: %s; deferred", id.c_str(), text.c_str());
  return deferred(ctx);
}

// short_of_memory - the message given up for memory, logged with nothing
// that allocates (syslog formats into a buffer of its own, and libmilter
// makes the reply with malloc, in vain or not)
sfsistat connection::short_of_memory(SMFICTX* ctx, bool replies) {
  reset_message();
  out_of_memory_ = true;
  daemon_.metrics().message_done(message_result::deferred_memory, std::string(), 0);
  const char* id = smfi_getsymval(ctx, const_cast<char*>("i"));
  syslog(LOG_MAIL | LOG_ERR, "%s: %s; deferred", id != nullptr ? id : no_queue_id,
         milter_msg::out_of_memory);
  return replies ? deferred(ctx) : SMFIS_NOREPLY;
}

// where_now - at the message's data (or whatever of it comes first): its
// filter chosen and its spool opened; then what has come of it so far
state_t connection::where_now(SMFICTX* ctx) {
  if (out_of_memory_) return state_t::failed;
  if (!data_started_) {
    data_started_ = true;
    started_ = std::chrono::steady_clock::now();
    reason_.clear();
    chosen_ = daemon_.choose(facts_, rules_, reason_);
    audit_ = daemon_.audit(rules_.get());
    if (chosen_ == nullptr) {
      count(message_result::not_filtered_policy);
      syslog(LOG_MAIL | LOG_INFO, "%s: not filtered: %s", queue_id(ctx).c_str(), reason_.c_str());
      return state_t::leave_alone;
    }
    message_.start(daemon_.spool_directory(), with_leading_space_);
    in_flight_ = true;
    daemon_.message_started();
  }
  if (chosen_ == nullptr || message_.unfit() != nullptr) return state_t::leave_alone;
  return message_.problem().status == EX_OK ? state_t::go_on : state_t::failed;
}

// reply - what the server is told of the message's state
sfsistat connection::reply(SMFICTX* ctx, state_t state) {
  switch (state) {
    case state_t::go_on: return SMFIS_CONTINUE;
    case state_t::failed: return out_of_memory_ ? deferred(ctx) : give_up(ctx, message_.problem());
    case state_t::leave_alone:
      if (chosen_ != nullptr) {  // a field it cannot hold
        count(message_result::not_filtered_unfit);
        syslog(LOG_MAIL | LOG_WARNING, "%s: %s; passed unchanged", queue_id(ctx).c_str(),
               message_.unfit());
        message_.discard();
        chosen_ = nullptr;
      }
      return SMFIS_ACCEPT;
  }
  return SMFIS_TEMPFAIL;
}

void connection::reset_message() {
  if (in_flight_) daemon_.message_ended();
  in_flight_ = false;
  out_of_memory_ = false;
  message_.discard();
  data_started_ = false;
  chosen_ = nullptr;
  audit_ = false;
  rules_.reset();
  facts_.sender.clear();
  facts_.authenticated = false;
  facts_.recipients.clear();
}

sfsistat connection::end_of_message(SMFICTX* ctx) {
  state_t state = where_now(ctx);
  if (state != state_t::go_on) return reply(ctx, state);
  std::string id = queue_id(ctx);
  message_log log(id);
  run_options options;
  options.temporary_directory = daemon_.spool_directory();
  std::string skipped;  // why a skip rule passes the message as it came
  options.skipped = [&skipped](const std::string& why) { skipped = why; };
  if (rules_ != nullptr && rules_->fields_of_envelope(chosen_))
    options.sender = facts_.sender.c_str();
  outcome result = message_.finish(*chosen_, log, options);
  if (result.status != EX_OK) return give_up(ctx, result);
  if (!skipped.empty()) {
    count(message_result::not_filtered_skip);
    if (reason_.empty()) {
      syslog(LOG_MAIL | LOG_INFO, "%s: not filtered: %s", id.c_str(), skipped.c_str());
    } else {
      syslog(LOG_MAIL | LOG_INFO, "%s: not filtered: %s, under %s", id.c_str(), skipped.c_str(),
             reason_.c_str());
    }
    reset_message();
    return SMFIS_CONTINUE;
  }
  if (message_.passed_unchanged() != nullptr) {
    count(message_result::not_filtered_unfit);
    syslog(LOG_MAIL | LOG_WARNING, "%s: %s; passed unchanged", id.c_str(),
           message_.passed_unchanged());
    reset_message();
    return SMFIS_CONTINUE;
  }
  verdict_t verdict = message_.verdict();
  if (audit_) {
    count(message_result::audited);
    // What would have been done, and nothing done.
    const std::string what = reason_.empty() ? "footers" : reason_;
    if (verdict == verdict_t::unchanged) {
      syslog(LOG_MAIL | LOG_INFO, "%s: would pass unchanged (%s)", id.c_str(), what.c_str());
    } else {
      syslog(LOG_MAIL | LOG_INFO, "%s: would add %s%s", id.c_str(), what.c_str(),
             verdict == verdict_t::re_enveloped ? "; re-enveloped" : "");
    }
    reset_message();
    return SMFIS_CONTINUE;
  }
  if (verdict != verdict_t::unchanged) {
    milter_editor editor(ctx);
    if (!message_.apply(editor)) {
      // Some edits may have reached the server: only a deferral is safe now.
      count(message_result::deferred_edits);
      syslog(LOG_MAIL | LOG_ERR, "%s: the mail server did not take the changes; deferred",
             id.c_str());
      reset_message();
      return deferred(ctx);
    }
  }
  count(verdict == verdict_t::footers_placed ? message_result::footered
        : verdict == verdict_t::re_enveloped ? message_result::re_enveloped
                                             : message_result::passed);
  if (reason_.empty()) {
    syslog(LOG_MAIL | LOG_INFO, "%s: %s", id.c_str(), verdict_text(verdict));
  } else {
    syslog(LOG_MAIL | LOG_INFO, "%s: %s (%s)", id.c_str(), verdict_text(verdict), reason_.c_str());
  }
  reset_message();
  return SMFIS_CONTINUE;
}

}  // namespace

// libmilter's callbacks: the connection at the context, made at its first
// callback with the daemon, asked to take the step.

static connection* connection_of(SMFICTX* ctx) {
  return static_cast<connection*>(smfi_getpriv(ctx));
}

static connection* new_connection(SMFICTX* ctx) {
  auto* c = new (std::nothrow) connection(*the_daemon);
  if (c != nullptr && smfi_setpriv(ctx, c) != MI_SUCCESS) {
    delete c;
    c = nullptr;
  }
  if (c != nullptr) the_daemon->metrics().connection_opened();
  if (c == nullptr) syslog(LOG_MAIL | LOG_ERR, "%s", milter_msg::out_of_memory);
  return c;
}

static sfsistat on_negotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps,
                             unsigned long /*unused*/, unsigned long /*unused*/,
                             unsigned long* want_actions, unsigned long* want_steps,
                             unsigned long* want_2, unsigned long* want_3) {
  static constexpr unsigned long needed = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
  if ((actions & needed) != needed) {
    syslog(LOG_MAIL | LOG_ERR, "%s", milter_msg::changes_not_offered);
    return SMFIS_REJECT;
  }
  connection* c = connection_of(ctx);
  if (c == nullptr && (c = new_connection(ctx)) == nullptr) return SMFIS_TEMPFAIL;
  *want_actions = needed;
  // What the milter has no use for is not sent, and headers and body pieces
  // get no reply, where the server can do without: each reply is a round
  // trip.  The message's data is asked for, with its reply: a policy chooses
  // the footers there, once the envelope is complete, and without the
  // command the server still sends the data's macros alone, which on TCP
  // then wait for a delayed acknowledgement before the headers can follow.
  unsigned long wanted =
      SMFIP_HDR_LEADSPC | SMFIP_NOHELO | SMFIP_NOUNKNOWN | SMFIP_NR_HDR | SMFIP_NR_BODY;
  *want_steps = steps & wanted;
  *want_2 = 0;
  *want_3 = 0;
  c->negotiated(steps);
  return SMFIS_CONTINUE;
}

static sfsistat on_connect(SMFICTX* ctx, char* /*hostname*/, _SOCK_ADDR* address) {
  connection* c = connection_of(ctx);
  if (c == nullptr && (c = new_connection(ctx)) == nullptr) return SMFIS_TEMPFAIL;
  return c->guarded(ctx, true, [&] { return c->connected(ctx, address); });
}

static sfsistat on_envfrom(SMFICTX* ctx, char** argv) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->guarded(ctx, true, [&] { return c->envelope_from(ctx, argv); });
}

static sfsistat on_envrcpt(SMFICTX* ctx, char** argv) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->guarded(ctx, true, [&] {
    c->recipient(argv[0]);
    return SMFIS_CONTINUE;
  });
}

static sfsistat on_data(SMFICTX* ctx) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->data_step(ctx, true, [](incoming_message&) {});
}

static sfsistat on_header(SMFICTX* ctx, char* name, char* value) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->data_step(ctx, c->header_replies(),
                      [&](incoming_message& m) { m.header(name, value); });
}

static sfsistat on_eoh(SMFICTX* ctx) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->data_step(ctx, true, [](incoming_message& m) { m.end_of_headers(); });
}

static sfsistat on_body(SMFICTX* ctx, unsigned char* from, size_t n) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->data_step(ctx, c->body_replies(), [&](incoming_message& m) { m.body(from, n); });
}

static sfsistat on_eom(SMFICTX* ctx) {
  connection* c = connection_of(ctx);
  if (c == nullptr) return SMFIS_TEMPFAIL;
  return c->guarded(ctx, true, [&] { return c->end_of_message(ctx); });
}

static sfsistat on_abort(SMFICTX* ctx) {
  connection* c = connection_of(ctx);
  if (c != nullptr) c->reset_message();
  return SMFIS_CONTINUE;
}

static sfsistat on_close(SMFICTX* ctx) {
  connection* c = connection_of(ctx);
  if (c != nullptr) {
    c->reset_message();
    smfi_setpriv(ctx, nullptr);
    delete c;
    the_daemon->metrics().connection_closed();
  }
  return SMFIS_CONTINUE;
}

// listening_sockets - this process's descriptors that listen for connections
static std::vector<int> listening_sockets() {
  std::vector<int> found;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening != 0) {
      found.push_back(static_cast<int>(fd));
    }
  }
  closedir(fds);
  return found;
}

// stderr_is_the_journal - standard error goes to systemd's journal, which
// takes the log's lines too: the stream systemd names in JOURNAL_STREAM
// ("DEVICE:INODE") is the one the descriptor is open on
static bool stderr_is_the_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");

  struct stat st {};

  if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

// start_up_error - a failure before serving: to standard error and the log,
// once where both go to the journal (the log's line has the priority)
static int start_up_error(const std::string& text, int status) {
  if (!stderr_is_the_journal()) std::fprintf(stderr, "%s: %s\n", program_name, text.c_str());
  syslog(LOG_MAIL | LOG_ERR, "%s", text.c_str());
  return status;
}

// errno_error - the same, with the system error text and what failed (a
// path or a name; null: nothing to name)
static int errno_error(const char* message, int status, const char* subject) {
  return start_up_error(
      outcome{status, message, true, errno, subject != nullptr ? subject : ""}.text(), status);
}

// become - drop root for user: its groups, then its IDs
static int become(const char* user) {
  errno = 0;
  passwd* pw = getpwnam(user);
  if (pw == nullptr) {
    const int error = errno;  // 0: no such user, which has no system error text
    return start_up_error(
        outcome{EX_NOUSER, milter_msg::unknown_user, error != 0, error, user}.text(), EX_NOUSER);
  }
  if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
      setuid(pw->pw_uid) != 0) {
    return errno_error(milter_msg::cannot_change_user, EX_NOPERM, user);
  }
  return EX_OK;
}

milter_daemon::milter_daemon() { the_daemon = this; }

milter_daemon::~milter_daemon() { the_daemon = nullptr; }

void milter_daemon::connection_opened() {
  if (!policy_) return;
  std::string error;
  auto started = policy_holder::clock::now();
  policy_holder::result result = policy_->reload_if_changed(started, error);
  count_load(result, started);
  log_reload(result, error);
}

// count_load - a policy read since started, in the metrics when it was taken
void milter_daemon::count_load(policy_holder::result result,
                               policy_holder::clock::time_point started) {
  if (result != policy_holder::result::reloaded) return;
  std::chrono::duration<double> taken = policy_holder::clock::now() - started;
  metrics_.policy_loaded(taken.count());
}

const filter* milter_daemon::choose(const message_facts& facts,
                                    std::shared_ptr<const loaded_policy>& rules,
                                    std::string& reason) const {
  if (!policy_) return command_line_filter_.get();
  rules = policy_->current();
  return rules->choose(facts, reason);
}

// log_reload - what a reload came to: the new policy in use, or the old one kept
void milter_daemon::log_reload(policy_holder::result result, const std::string& error) const {
  switch (result) {
    case policy_holder::result::unchanged: break;
    case policy_holder::result::failed:
      syslog(LOG_MAIL | LOG_ERR, "%s: %s", error.c_str(), milter_msg::policy_kept);
      break;
    case policy_holder::result::reloaded:
      syslog(LOG_MAIL | LOG_INFO, "%s: %s", policy_->path().c_str(), milter_msg::policy_reloaded);
      warn_if_nothing_outgoing(*policy_->current());
      break;
  }
}

// reload_policy - the policy file read again, on request; what came of
// it, for the service manager
bool milter_daemon::reload_policy(std::string& outcome_text) {
  std::string error;
  int status = EX_OK;
  auto started = policy_holder::clock::now();
  policy_holder::result result = policy_->load_when_quiet(error, status);
  count_load(result, started);
  log_reload(result, error);
  if (result == policy_holder::result::failed) {
    outcome_text = error + ": " + milter_msg::policy_kept;
    return false;
  }
  outcome_text = policy_->path() + ": " + milter_msg::policy_reloaded;
  return true;
}

// tell_service_manager - a state for systemd (READY=1, RELOADING=1, ...),
// with a status line (null: none; its line ends made blanks); nothing
// without systemd.  Nothing here allocates but sd_notifyf's malloc, which
// fails quietly.
static void tell_service_manager(const char* state, char* status) {
  if (status == nullptr) {
    sd_notify(0, state);
    return;
  }
  for (char* c = status; *c != '\0'; ++c) {
    if (*c == '\n') *c = ' ';
  }
  sd_notifyf(0, "%s\nSTATUS=%s", state, status);
}

// load_policy_filters - the policy file, and a filter for each of its footer sets
int milter_daemon::load_policy_filters() {
  // Absolute: it is read again after the daemon has moved to /.
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::absolute(settings_.policy_file, ignored);
  policy_ = std::make_unique<policy_holder>(path.empty() ? settings_.policy_file : path.string());
  std::string error;
  int status = EX_OK;
  auto started = policy_holder::clock::now();
  policy_holder::result result = policy_->load(error, status);
  if (result == policy_holder::result::failed) return start_up_error(error, status);
  count_load(policy_holder::result::reloaded, started);
  warn_if_nothing_outgoing(*policy_->current());
  return EX_OK;
}

// wake - a connection made to a listening socket and dropped at once, so
// that libmilter's listener stops waiting for one
void milter_daemon::wake(int listener) const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  if (address.ss_family == AF_UNIX) {
    // Bound at its private name, renamed since: reached by the name it has now.
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    if (unix_path_.empty() || unix_path_.size() >= sizeof un->sun_path) return;
    std::memcpy(un->sun_path, unix_path_.c_str(), unix_path_.size() + 1);
    size = sizeof *un;
  } else if (address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
  } else {
    return;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  connect(fd, reinterpret_cast<sockaddr*>(&address), size);
  close(fd);
}

// take_listeners - the listening sockets not in `before` as the milter's
// own; TCP_NODELAY on those on TCP, which the connections accepted from them
// inherit: the milter writes a reply in pieces and waits for the next
// command, so the kernel must not hold a piece back for the server's
// acknowledgement
void milter_daemon::take_listeners(const std::vector<int>& before) {
  for (int fd : listening_sockets()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    listeners_.push_back(fd);
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // %m, as above
      syslog(LOG_MAIL | LOG_WARNING, "%s (%m)", milter_msg::cannot_set_nodelay);
#pragma GCC diagnostic pop
    }
  }
}

// open_socket - libmilter's socket opened and, for a unix socket, put in
// place: made at a private name and renamed to the public one (see
// socket_path.h); one that another milter serves is left alone.  EX_OK, or
// the status to exit with (the failure logged).
int milter_daemon::open_socket() {
  std::string address = settings_.socket;
  std::optional<std::string> public_path = unix_socket_path(address);
  std::optional<std::string> private_path;
  if (public_path) {
    // Held from before the look at the path to the stop: of two milters
    // started at once, the second waits for no probe or rename of the first.
    switch (lock_socket(*public_path, socket_lock_)) {
      case lock_state::taken: break;
      case lock_state::held_by_another:
        return start_up_error(milter_msg::socket_in_use, EX_UNAVAILABLE);
      case lock_state::failed:
        return errno_error(milter_msg::cannot_open_socket, EX_UNAVAILABLE, settings_.socket);
    }
    switch (probe_socket(*public_path)) {
      case socket_state::in_use: return start_up_error(milter_msg::socket_in_use, EX_UNAVAILABLE);
      case socket_state::not_a_socket:
        return start_up_error(milter_msg::not_a_socket, EX_CANTCREAT);
      case socket_state::absent:
      case socket_state::stale: break;
    }
    private_path = private_socket_path(*public_path, getpid());
    if (private_path) address = "unix:" + *private_path;
  }
  if (smfi_setconn(address.data()) != MI_SUCCESS) {
    return start_up_error(milter_msg::cannot_set_socket, EX_USAGE);
  }
  std::vector<int> listening_before = listening_sockets();
  errno = 0;
  // true: a socket file left at the private name by an earlier run is removed first.
  if (smfi_opensocket(true) != MI_SUCCESS) {
    // libmilter sets no errno for a socket it cannot make sense of.
    return errno == 0
               ? start_up_error(
                     std::string(milter_msg::cannot_open_socket) + " " + settings_.socket,
                     EX_UNAVAILABLE)
               : errno_error(milter_msg::cannot_open_socket, EX_UNAVAILABLE, settings_.socket);
  }
  if (private_path) {
    if (rename(private_path->c_str(), public_path->c_str()) != 0) {
      int saved = errno;
      unlink(private_path->c_str());
      errno = saved;
      return errno_error(milter_msg::cannot_open_socket, EX_UNAVAILABLE, settings_.socket);
    }
    our_socket_ = identity_of_socket(*public_path);
    unix_path_ = *public_path;
    private_name_ = *private_path;
  }
  take_listeners(listening_before);
  return EX_OK;
}

// Reloads are asked for with SIGUSR1, stops with SIGTERM, SIGINT or SIGHUP,
// all blocked in every thread and taken by one of the milter's own, started
// before libmilter's: Linux gives a signal to the first thread waiting for
// it, and libmilter's own signal thread waits for the stops too.
// stop - no new connections or messages (a unix socket's name removed at
// once, a connection or a message that comes anyway deferred), the messages
// in flight finished (for a while at most: what is cut off then, the mail
// server defers), then libmilter stopped: its listener, which looks for a
// stop only between waits of some seconds, woken at once.  libmilter stops
// serving its open connections as it stops, so the messages are waited for
// first.
void milter_daemon::stop() {
  if (stopping_.exchange(true)) return;
  // Back to its private name: out of reach of the mail server, not of wake().
  if (our_socket_ && identity_of_socket(unix_path_) == our_socket_ &&
      rename(unix_path_.c_str(), private_name_.c_str()) == 0) {
    unix_path_.swap(private_name_);  // no allocation: a stop must not fail for memory
    our_socket_ = identity_of_socket(unix_path_);
  }
  // The public name is free: a milter started now may take it.
  release_socket_lock();
  syslog(LOG_MAIL | LOG_INFO, "%s", milter_msg::stopping);
  sd_notifyf(0, "STOPPING=1\nSTATUS=%s", milter_msg::stopping);
  for (int i = 0; i < 600 && messages_in_flight_ > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The stop first, then the wakes: a listener woken before it would go
  // back to a wait of five seconds.  smfi_stop sets the stop and then waits
  // for the listener to close its socket, which the listener lets it do
  // only between its waits: so smfi_stop runs on a thread of its own (made
  // at start) while this one wakes the listener, again and again until it
  // has gone (a wake may come before the stop is set).
  stop_asked_.release();
  while (!listener_gone_) {
    for (int fd : listeners_) wake(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void milter_daemon::release_socket_lock() {
  if (socket_lock_ >= 0) close(socket_lock_);
  socket_lock_ = -1;
}

void milter_daemon::take_signals() {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  for (;;) {
    int signal_number = 0;
    if (sigwait(&wanted, &signal_number) != 0) continue;
    if (signal_number != SIGUSR1) {
      stop();
      return;
    }
    if (stopping_) return;
    // The service manager's reload (trailmarker-milter-reload) waits for
    // the numbered status that says how this one ended.
    ++reloads_;
    tell_service_manager("RELOADING=1", nullptr);
    try {
      std::string text = milter_msg::nothing_to_reload;
      bool done = true;
      if (policy_) {
        done = reload_policy(text);
      } else {
        syslog(LOG_MAIL | LOG_INFO, "%s", milter_msg::nothing_to_reload);
      }
      std::string status =
          "reload " + std::to_string(reloads_) + (done ? " done: " : " failed: ") + text;
      tell_service_manager("READY=1", status.data());
    } catch (const std::bad_alloc&) {
      // The policy in use stays; a reload asked for again may find memory.
      syslog(LOG_MAIL | LOG_ERR, "%s: %s", milter_msg::out_of_memory, milter_msg::policy_kept);
      sd_notifyf(0, "READY=1\nSTATUS=reload %u failed: %s: %s", reloads_, milter_msg::out_of_memory,
                 milter_msg::policy_kept);
    }
  }
}

int milter_daemon::run(int argc, char** argv) {
  openlog(program_name, LOG_PID, LOG_MAIL);
  std::string wrong = parse_milter_options(argc, argv, settings_);
  if (!wrong.empty()) {
    start_up_error(wrong, EX_USAGE);
    std::fputs(milter_usage, stderr);
    return EX_USAGE;
  }
  if (settings_.show_help) {
    std::fputs(milter_usage, stdout);
    return std::fflush(stdout) == 0 ? EX_OK : EX_IOERR;
  }
  if (settings_.show_version) {
    std::printf("%s version %s\n", program_name, TRAILMARKER_VERSION);
    return EX_OK;
  }
  // The signals are blocked before the socket can be reached (a reload
  // asked for at once then waits for the thread that takes it) and before
  // any other thread starts, so that they all inherit the block (libmilter
  // blocks the stops again for its own).
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (settings_.user != nullptr) {
    int status = become(settings_.user);
    if (status != EX_OK) return status;
  }

  if (geteuid() == 0) syslog(LOG_MAIL | LOG_WARNING, "%s", milter_msg::running_as_root);

  char* absolute = realpath(settings_.spool_directory, nullptr);
  if (absolute == nullptr) {
    return errno_error(milter_msg::bad_spool_directory, EX_CANTCREAT, settings_.spool_directory);
  }
  spool_directory_ = absolute;
  std::free(absolute);
  {
    spool_file probe;  // a spool directory that fails the first message fails now
    if (!probe.open(spool_directory_.c_str())) {
      return errno_error(milter_msg::bad_spool_directory, EX_CANTCREAT, spool_directory_.c_str());
    }
  }

  if (settings_.policy_file != nullptr) {
    int status = load_policy_filters();
    if (status != EX_OK) return status;
  } else {
    syslog_log log;
    try {
      if (settings_.footers.directory_file != nullptr) {
        directory_settings directory;
        directory.failure_status = EX_CONFIG;
        command_line_directory_ = daemon_directory(settings_.footers.directory_file, directory);
        settings_.footers.directory = command_line_directory_.get();
      }
      command_line_filter_ = std::make_unique<filter>(settings_.footers, log);
    } catch (const failure& f) {
      return start_up_error(f.result.text(), f.result.status);
    }
  }

  // A file size limit must fail a write, not end every connection at once.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  smfiDesc description{};
  description.xxfi_name = const_cast<char*>(program_name);
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
  description.xxfi_connect = on_connect;
  description.xxfi_envfrom = on_envfrom;
  description.xxfi_envrcpt = on_envrcpt;
  description.xxfi_header = on_header;
  description.xxfi_data = on_data;
  description.xxfi_eoh = on_eoh;
  description.xxfi_body = on_body;
  description.xxfi_eom = on_eom;
  description.xxfi_abort = on_abort;
  description.xxfi_close = on_close;
  description.xxfi_negotiate = on_negotiate;
  if (smfi_register(description) != MI_SUCCESS) {
    return start_up_error(milter_msg::cannot_register, EX_SOFTWARE);
  }
  int opened = open_socket();
  if (opened != EX_OK) return opened;
  if (settings_.metrics != nullptr) {
    metrics_server_ = std::make_unique<metrics_server>(metrics_);
    std::string wrong_address = metrics_server_->start(settings_.metrics, settings_.metrics_any);
    if (!wrong_address.empty()) {
      if (our_socket_) remove_if_ours(unix_path_, *our_socket_);
      return start_up_error(wrong_address, EX_USAGE);
    }
  }
  if (!settings_.foreground && daemon(0, 0) != 0) {
    return errno_error(milter_msg::cannot_daemonize, EX_OSERR, nullptr);
  }
  // The stop's thread is made now, not at the stop, which must not fail
  // for want of memory.
  std::thread stopper, signal_taker;
  int thread_error = 0;
  try {
    stopper = std::thread([this] {
      stop_asked_.acquire();
      if (!listener_gone_) smfi_stop();
    });
    signal_taker = std::thread(&milter_daemon::take_signals, this);
  } catch (const std::system_error& e) {
    thread_error = e.code().value();
  } catch (const std::bad_alloc&) {
    thread_error = ENOMEM;
  }
  if (thread_error == 0 && metrics_server_) {
    try {
      metrics_server_->serve_in_background();
    } catch (const std::system_error& e) {
      thread_error = e.code().value();
    }
  }
  if (thread_error != 0) {
    listener_gone_ = true;
    stop_asked_.release();
    if (stopper.joinable()) stopper.join();
    if (our_socket_) remove_if_ours(unix_path_, *our_socket_);
    errno = thread_error;
    return errno_error(milter_msg::cannot_start_thread, EX_OSERR, nullptr);
  }
  syslog(LOG_MAIL | LOG_INFO, "listening on %s", settings_.socket);
  // Listening: systemd's start is done (Type=notify).
  sd_notifyf(0, "READY=1\nSTATUS=listening on %s", settings_.socket);
  int served = smfi_main();
  listener_gone_ = true;
  if (our_socket_) remove_if_ours(unix_path_, *our_socket_);
  if (!stopping_.exchange(true)) pthread_kill(signal_taker.native_handle(), SIGUSR1);
  signal_taker.join();
  stop_asked_.release();  // once more where the stop was not asked for
  stopper.join();
  release_socket_lock();
  metrics_server_.reset();
  command_line_filter_.reset();
  policy_.reset();
  if (served != MI_SUCCESS) return start_up_error(milter_msg::milter_failed, EX_SOFTWARE);
  syslog(LOG_MAIL | LOG_INFO, "stopped");
  return EX_OK;
}

}  // namespace trailmarker
