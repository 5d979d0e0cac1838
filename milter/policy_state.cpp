// milter/policy_state.cpp - the policy file and its footers, loaded, swapped
// in whole on a reload.
#include "milter/policy_state.h"

#include <sys/stat.h>
#include <sysexits.h>

#include <new>
#include <thread>

#include "milter/message.h"

#ifdef TRAILMARKER_LDAP
#  include "fields/ldap_directory.h"
#endif

namespace trailmarker {

// Builds filters from a policy file and swaps them in as one object while messages go on using the
// old one. loaded_policy::load parses the file and makes a filter for each footer set, giving up
// at the first failure. load, load_when_quiet and reload_if_changed differ in when they read, but
// all take load_mutex_ and end in load_locked, which puts the result in current_ under the
// separate current_mutex_, so current() does not wait for a parse. The filter that choose returns
// belongs to its loaded_policy, whose shared_ptr must be kept as long as the filter is used.
const filter* loaded_policy::choose(const message_facts& facts, std::string& reason) const {
  decision chosen = decide(rules_, facts, true);
  reason = chosen.reason;
  if (!chosen.footers) return nullptr;
  auto found = filter_of_set_.find(chosen.footers->name);
  return found == filter_of_set_.end() ? nullptr : found->second;
}

// Searches the map backwards, by the filter's address. The name returned is the map's own key and
// lives as long as this policy.
const std::string* loaded_policy::set_of(const filter* f) const {
  for (const auto& [name, each] : filter_of_set_) {
    if (each == f) return &name;
  }
  return nullptr;
}

// Null is not a failure here: the caller still hands the name to the filter as directory_file. An
// LDAP URL in a build without LDAP throws.
std::unique_ptr<sender_directory> daemon_directory(const std::string& where,
                                                   const directory_settings& settings) {
  if (where.empty() || !is_ldap_url(where.c_str())) return nullptr;
#ifdef TRAILMARKER_LDAP
  return open_ldap_directory(where.c_str(), settings);
#else
  throw failure{outcome{settings.failure_status, milter_msg::no_ldap_support, false, 0, where}};
#endif
}

bool loaded_policy::fields_of_envelope(const filter* f) const {
  return envelope_fields_.contains(f);
}

std::shared_ptr<const loaded_policy> loaded_policy::load(const std::string& path,
                                                         std::string& error, int& status) {
  std::optional<policy> rules = load_policy(path, error);
  if (!rules) {
    status = EX_CONFIG;
    return nullptr;
  }
  // The constructor is private, which rules out make_shared. The policy is copied in, so the loop
  // below walks the local one.
  std::shared_ptr<loaded_policy> loaded(new loaded_policy(*rules));
  syslog_log log;
  for (const footer_set& set : rules->footer_sets()) {
    filter_options options;
    // An empty string in the set means not given, which filter_options writes as null. The
    // parameter must stay a reference: the pointer returned is into the set's own string.
    auto file = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
    options.plain_footer_file = file(set.plain_file);
    options.html_footer_file = file(set.html_file);
    options.mime_footer_file = file(set.mime_file);
    options.html_mime_footer = set.mime_html;
    options.smart_footer = set.smart;
    options.footer_charset = set.charset.empty() ? nullptr : set.charset.c_str();
    (void)parse_signed_handling(set.signed_mail, options.signed_mail);  // checked by the parser
    options.skip_auto_generated = set.skip_auto_generated;
    options.skip_replies = set.skip_replies;
    options.skip_headers = set.skip_headers;
    options.directory_file = file(set.directory);
    options.directory_failure_status = EX_CONFIG;
    options.defer_on_directory_failure = set.defer_on_directory_failure;
    (void)parse_footer_place(set.place, options.place);  // so is this
    try {
      directory_settings settings;
      settings.failure_status = EX_CONFIG;
      settings.timeout_seconds = set.directory_timeout;
      settings.cache_seconds = set.directory_cache;
      if (std::unique_ptr<sender_directory> d = daemon_directory(set.directory, settings)) {
        options.directory = d.get();
        // Moving the unique_ptr does not move the directory, so options.directory stays valid.
        // Each set with an LDAP URL opens a directory of its own.
        loaded->directories_.push_back(std::move(d));
      }
      loaded->filters_.push_back(std::make_unique<filter>(options, log));
    } catch (const failure& f) {
      // One set that fails drops the whole policy, with the filters already made for earlier sets.
      error = f.result.text();
      status = f.result.status;
      return nullptr;
    }
    loaded->filter_of_set_[set.name] = loaded->filters_.back().get();
    if (set.fields_of_envelope) loaded->envelope_fields_.insert(loaded->filters_.back().get());
  }
  status = EX_OK;
  return loaded;
}

// Nanoseconds count, so two writes of equal size within one second can still be told apart.
bool file_identity::operator==(const file_identity& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

// stat follows a symbolic link, so a change to its target, or a link pointed elsewhere, is seen.
std::optional<file_identity> identity_of(const std::string& path) {
  struct stat st {};

  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

policy_holder::result policy_holder::load(std::string& error, int& status) {
  std::lock_guard<std::mutex> hold(load_mutex_);
  return load_locked(error, status);
}

// The caller must hold load_mutex_, which is not recursive.
policy_holder::result policy_holder::load_locked(std::string& error, int& status) {
  // Seen before reading: a change made while the file is read is another change.
  seen_ = identity_of(path_);
  std::shared_ptr<const loaded_policy> fresh;
  try {
    fresh = loaded_policy::load(path_, error, status);
  } catch (const std::bad_alloc&) {
    seen_.reset();  // not read: to be read again
    throw;
  }
  if (fresh == nullptr) return result::failed;
  // A policy that gives no message a footer replaces one in use only by
  // mistake (an emptied file, a half-written one): the first start takes it.
  const char* empty = fresh->rules().footer_sets().empty() ? milter_msg::reload_without_footer_set
                      : !fresh->rules().defines_outgoing() ? milter_msg::reload_without_outgoing
                      : !fresh->rules().chooses_a_set()    ? milter_msg::reload_without_rule
                                                           : nullptr;
  // current() locks current_mutex_ itself, so this test has to come before the lock below.
  if (empty != nullptr && current() != nullptr) {
    error = path_ + ": " + empty;
    status = EX_CONFIG;
    return result::failed;
  }
  std::lock_guard<std::mutex> hold(current_mutex_);
  current_ = std::move(fresh);
  return result::reloaded;
}

// modified_long_ago - the file was last modified policy_settle_time ago or longer
static bool modified_long_ago(const file_identity& seen) {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  // File times are wall-clock times, hence not the steady clock. Whole seconds are compared with
  // >, so that a cut-off fraction cannot shorten the wait: modified at 10.9 and seen at 12.1 gives
  // 2, which is not enough; from 13.0 it gives 3.
  return wall.tv_sec - seen.modified.tv_sec > policy_settle_time.count();
}

// load_mutex_ is held through the wait, so reload_if_changed returns unchanged meanwhile instead
// of reading the file too.
policy_holder::result policy_holder::load_when_quiet(std::string& error, int& status) {
  std::lock_guard<std::mutex> hold(load_mutex_);
  clock::time_point since = clock::now();
  std::optional<file_identity> seen = identity_of(path_);
  // A file that is missing is read at once, to say so.
  while (seen && !modified_long_ago(*seen) && clock::now() - since < policy_settle_time) {
    std::this_thread::sleep_for(policy_quiet_poll);
    std::optional<file_identity> again = identity_of(path_);
    if (again != seen && clock::now() - since < policy_quiet_wait_limit) {
      // The count of quiet time starts again from this change. If the file has gone, seen is now
      // empty, the loop ends and the load reports it.
      seen = again;
      since = clock::now();
    }
  }
  settling_.reset();
  return load_locked(error, status);
}

policy_holder::result policy_holder::reload_if_changed(clock::time_point now, std::string& error) {
  // Connections need not queue behind a slow load: they go on with the current policy.
  std::unique_lock<std::mutex> hold(load_mutex_, std::try_to_lock);
  if (!hold.owns_lock()) return result::unchanged;
  if (last_check_ && now - *last_check_ < std::chrono::seconds(1)) return result::unchanged;
  last_check_ = now;
  std::optional<file_identity> now_seen = identity_of(path_);
  if (now_seen == seen_) {
    // The file is back to what was last read, so a change noticed in between no longer counts.
    settling_.reset();
    return result::unchanged;
  }
  // Another identity restarts the wait. With checks at 10, 11 and 12 seconds and a change first
  // seen at 10, the file is read at 12 if it stayed the same.
  if (now_seen != settling_) {
    settling_ = now_seen;
    settling_since_ = now;
  }
  bool settled = now - settling_since_ >= policy_settle_time;
  // A file moved into place with an old modification time is read at the first check.
  if (!settled && now_seen) settled = modified_long_ago(*now_seen);
  if (!settled) return result::unchanged;
  settling_.reset();
  int status = EX_OK;
  return load_locked(error, status);
}

// The copy returned keeps its policy alive even when a reload replaces current_ right after.
std::shared_ptr<const loaded_policy> policy_holder::current() const {
  std::lock_guard<std::mutex> hold(current_mutex_);
  return current_;
}

}  // namespace trailmarker
