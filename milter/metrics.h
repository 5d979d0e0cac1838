// milter/metrics.h - the milter's counters, and Prometheus' text format
// served over HTTP/1.0 on a socket of its own (--metrics=ADDR:PORT).
//
// The counters are atomics, bumped by libmilter's threads; the responder is
// one thread that serves one request at a time, reads at most
// max_request_bytes of it and gives up on a client after a second, so a
// slow or hostile scraper holds up nothing but other scrapes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace trailmarker {

// The ends a message comes to, as the counters' "result" label.
enum class message_result : std::uint8_t {
  footered,
  re_enveloped,
  passed,
  not_filtered_policy,
  not_filtered_skip,
  not_filtered_unfit,
  audited,
  deferred_failure,
  deferred_edits,
  deferred_memory,
  accepted_failure,
  count_
};

class milter_metrics {
 public:
  // message_done - one message's end, the set it was given (may be empty)
  // and the time from its data to its end
  void message_done(message_result result, const std::string& set, double seconds);

  void connection_opened() { ++connections_; }

  void connection_closed() { --connections_; }

  void message_started() { ++in_flight_; }

  void message_ended() { --in_flight_; }

  // policy_loaded - a policy read in this many seconds
  void policy_loaded(double seconds);
  // render - the text Prometheus reads
  std::string render() const;

 private:
  static constexpr std::array<double, 8> bounds_{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 1.0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(message_result::count_)>
      results_{};
  std::array<std::atomic<std::uint64_t>, bounds_.size() + 1> buckets_{};
  std::atomic<std::uint64_t> microseconds_{0};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::int64_t> in_flight_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> load_microseconds_{0};
  mutable std::mutex sets_lock_;
  std::map<std::string, std::uint64_t> by_set_;
};

// metrics_server - the HTTP responder: GET /metrics only
class metrics_server {
 public:
  static constexpr std::size_t max_request_bytes = 4096;

  explicit metrics_server(const milter_metrics& metrics) : metrics_(metrics) {}

  ~metrics_server();
  metrics_server(const metrics_server&) = delete;
  metrics_server& operator=(const metrics_server&) = delete;

  // start - listening on ADDR:PORT (loopback only unless any_address);
  // empty, or what is wrong
  std::string start(const std::string& address, bool any_address);
  // serve_in_background - the responder's thread started (after the daemon
  // has detached: a fork keeps no threads)
  void serve_in_background();

 private:
  void serve();
  void answer(int client) const;

  const milter_metrics& metrics_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace trailmarker
