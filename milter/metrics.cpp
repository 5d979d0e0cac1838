// milter/metrics.cpp - the counters and their HTTP responder.
#include "milter/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trailmarker {

// Counts how messages end and how long they take, and serves the totals as text over a small HTTP
// responder. Threads that handle mail add to atomic counters through message_done and
// policy_loaded, while only the per-set map needs a lock. On the responder's side, start opens the
// listener and the wake pipe, serve_in_background runs serve on a thread, and serve hands one
// client at a time to answer, which sends what render builds. The destructor ends that thread
// through the pipe.
static constexpr std::array<const char*, static_cast<std::size_t>(message_result::count_)>
    result_labels{
        "footered",          "re_enveloped",       "passed",          "not_filtered_policy",
        "not_filtered_skip", "not_filtered_unfit", "audited",         "deferred_failure",
        "deferred_edits",    "deferred_memory",    "accepted_failure"};

void milter_metrics::message_done(message_result result, const std::string& set, double seconds) {
  ++results_[static_cast<std::size_t>(result)];
  std::size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  // Each message is counted in one bucket only; render does the adding up. A bound includes its
  // own value: 0.003 s passes 0.001 and 0.0025 and lands in bucket 2 (up to 0.005), as does
  // exactly 0.005. Anything over 1.0 s lands in the extra last bucket.
  ++buckets_[i];
  // Kept in whole microseconds with the rest cut off: 0.0031234 s adds 3123. render divides by 1e6
  // again.
  microseconds_ += static_cast<std::uint64_t>(seconds * 1e6);
  if (!set.empty()) {
    std::lock_guard<std::mutex> hold(sets_lock_);
    ++by_set_[set];
  }
}

void milter_metrics::policy_loaded(double seconds) {
  // Stays 0 until a policy has been loaded, and goes up by one with each load reported here.
  ++generation_;
  load_microseconds_ = static_cast<std::uint64_t>(seconds * 1e6);
}

// label_value - a set's name as a label value, its quotes and backslashes escaped
static std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash goes in before the character itself, so a"b becomes a\"b. A line end is
    // replaced altogether, since a raw one would break the sample line in two.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string milter_metrics::render() const {
  std::string out;
  // Holds only lines whose length is bounded by fixed text and numbers. Set names can have any
  // length, so their lines are built as strings instead.
  char line[512];
  out +=
      "# HELP trailmarker_messages_total Messages by how they ended.\n"
      "# TYPE trailmarker_messages_total counter\n";
  // The index picks both counter and label, so result_labels must keep the order of
  // message_result. A result added without a label would leave a null pointer for %s.
  for (std::size_t i = 0; i < results_.size(); ++i) {
    std::snprintf(line, sizeof line, "trailmarker_messages_total{result=\"%s\"} %llu\n",
                  result_labels[i], static_cast<unsigned long long>(results_[i].load()));
    out += line;
  }
  out +=
      "# HELP trailmarker_footer_set_messages_total Messages given a footer set.\n"
      "# TYPE trailmarker_footer_set_messages_total counter\n";
  {
    // message_done may insert into the map from another thread; the block frees the lock before
    // the rest is formatted.
    std::lock_guard<std::mutex> hold(sets_lock_);
    for (const auto& [set, n] : by_set_) {
      out += "trailmarker_footer_set_messages_total{set=\"" + label_value(set) + "\"} " +
             std::to_string(n) + "\n";
    }
  }
  out +=
      "# HELP trailmarker_message_seconds Time from a message's data to its end.\n"
      "# TYPE trailmarker_message_seconds histogram\n";
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    // The format wants cumulative buckets: counts of 3, 2 and 1 come out as 3, 5 and 6. The final
    // total also serves as the count below, so it equals the +Inf line even if messages end
    // meanwhile.
    total += buckets_[i].load();
    if (i < bounds_.size()) {
      std::snprintf(line, sizeof line, "trailmarker_message_seconds_bucket{le=\"%g\"} %llu\n",
                    bounds_[i], static_cast<unsigned long long>(total));
    } else {
      std::snprintf(line, sizeof line, "trailmarker_message_seconds_bucket{le=\"+Inf\"} %llu\n",
                    static_cast<unsigned long long>(total));
    }
    out += line;
  }
  std::snprintf(line, sizeof line,
                "trailmarker_message_seconds_sum %.6f\ntrailmarker_message_seconds_count %llu\n",
                static_cast<double>(microseconds_.load()) / 1e6,
                static_cast<unsigned long long>(total));
  out += line;
  std::snprintf(line, sizeof line,
                "# TYPE trailmarker_connections gauge\ntrailmarker_connections %lld\n"
                "# TYPE trailmarker_messages_in_flight gauge\n"
                "trailmarker_messages_in_flight %lld\n",
                static_cast<long long>(connections_.load()),
                static_cast<long long>(in_flight_.load()));
  out += line;
  std::snprintf(line, sizeof line,
                "# TYPE trailmarker_policy_generation gauge\ntrailmarker_policy_generation %llu\n"
                "# TYPE trailmarker_policy_load_seconds gauge\n"
                "trailmarker_policy_load_seconds %.6f\n",
                static_cast<unsigned long long>(generation_.load()),
                static_cast<double>(load_microseconds_.load()) / 1e6);
  out += line;
  return out;
}

metrics_server::~metrics_server() {
  // False where serve_in_background was never called, for example after start failed.
  if (thread_.joinable()) {
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
      // the thread is woken by the close below as well
    }
    // The join comes before the closes, so that serve never polls a descriptor that is closed or
    // already reused.
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string metrics_server::start(const std::string& address, bool any_address) {
  // The last colon separates the port, because an IPv6 address has colons of its own: [::1]:9100
  // gives the host [::1], stripped to ::1 below, and port 9100.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return "--metrics needs ADDRESS:PORT: " + address;
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(address.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return "--metrics: bad port in " + address;
  sockaddr_storage storage{};
  socklen_t size = 0;
  bool loopback = false;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    size = sizeof *in;
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    size = sizeof *in6;
  } else {
    return "--metrics: not a numeric address: " + host;
  }
  if (!loopback && !any_address) {
    return "--metrics: not a loopback address (--metrics-any allows it): " + host;
  }
  listener_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // The chain stops at the first call that fails. Descriptors opened by then stay in the members
  // for the destructor to close.
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    return std::string("--metrics: cannot listen on ") + address + ": " + std::strerror(errno);
  }
  return "";
}

void metrics_server::serve_in_background() { thread_ = std::thread(&metrics_server::serve, this); }

void metrics_server::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop goes ahead of a waiting client. The byte is never
    // read: one write is enough.
    if (fds[1].revents != 0) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval limit{1, 0};
    // A client that stalls makes recv or send fail after a second, which answer and send_all take
    // as the end of the exchange.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // An exception leaving the thread's function would end the whole process; caught here, it
    // costs one reply and the client is still closed.
    try {
      answer(client);
    } catch (const std::bad_alloc&) {
      // nothing answered; the next scrape may find memory
    }
    close(client);
  }
}

// send_all - the whole of text to the client, or as much as it takes in time
static void send_all(int client, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of SIGPIPE.
    ssize_t n = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void metrics_server::answer(int client) const {
  std::string request;
  char buffer[1024];
  // The whole text is searched after each read, since the empty line may be split between two of
  // them. Bare LF line ends are accepted too.
  while (request.find("\r\n\r\n") == std::string::npos &&
         request.find("\n\n") == std::string::npos) {
    if (request.size() >= max_request_bytes) {
      send_all(client, "HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string first = request.substr(0, request.find_first_of("\r\n"));
  const bool get = first.rfind("GET ", 0) == 0;
  // For "GET /metrics HTTP/1.0" the second space is at 12, so 8 characters are taken from 4.
  // Without a second space the rest of the line is the path.
  std::string path = get ? first.substr(4, first.find(' ', 4) - 4) : std::string();
  if (!get) {
    send_all(client, "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // A query is allowed and ignored: /metrics?x=1 is served, /metricsx gets 404.
  if (path != "/metrics" && path.rfind("/metrics?", 0) != 0) {
    send_all(client, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Rendered before anything is sent, because Content-Length needs the size.
  std::string body = metrics_.render();
  send_all(client,
           "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
           "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace trailmarker
