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
// footer: no footer set, or no mail outgoing) leaves the current one in
// place; the first load takes any policy that parses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "filter/filter.h"
#include "policy/policy.h"

namespace trailmarker {

struct loaded_policy {
  policy rules;
  std::vector<std::unique_ptr<filter>> filters;
  std::map<std::string, const filter*> filter_of_set;  // by footer set name

  // choose - the filter for a message, or null to leave it alone; why in reason
  const filter* choose(const message_facts& facts, std::string& reason) const;
};

// load_policy_and_footers - the file and a filter for each footer set; on
// failure null, with the error ("FILE:LINE: reason", or a footer file's
// error) and the status to exit with at start
std::shared_ptr<const loaded_policy> load_policy_and_footers(const std::string& path,
                                                             std::string& error, int& status);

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

class policy_holder {
 public:
  enum class result { unchanged, reloaded, failed };
  using clock = std::chrono::steady_clock;

  explicit policy_holder(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // load - read the file now: the new policy in place, or the current one
  // kept and error set; status as load_policy_and_footers
  result load(std::string& error, int& status);

  // reload_if_changed - at most once a second (by now): when the file's
  // identity differs from the one last read and it has stopped changing
  // (the same identity seen settle_time apart, or modified settle_time
  // ago or longer), load it: a file an editor is still writing is not read
  // half written.  A file that failed is not read again until it changes
  // again.  A check already running in another thread is not waited for.
  result reload_if_changed(clock::time_point now, std::string& error);

  static constexpr std::chrono::seconds settle_time{2};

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
