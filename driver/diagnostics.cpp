// driver/diagnostics.cpp - the one place that logs and ends the process.
#include "driver/diagnostics.h"

#include <sysexits.h>
#include <syslog.h>

#include <cstdlib>

namespace trailmarker {

// Each failure or warning goes through the replaceable log_sink pointer as one line, after which
// the fatal helpers exit with the given status and warnings return.
void syslog_sink(int priority, bool with_errno, const char* message) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // -Wpedantic calls %m (glibc's errno text) non-ISO
  if (with_errno) {
    // %m reads errno here, so nothing may disturb it between the failed call and this one.
    syslog(LOG_MAIL | priority, "%s (%m)\n", message);
  } else {
    syslog(LOG_MAIL | priority, "%s\n", message);
  }
#pragma GCC diagnostic pop
}

log_sink_t log_sink = syslog_sink;

void* alloc_or_exit(std::size_t s) {
  // malloc(0) may return null, which would pass for exhaustion; one byte avoids that.
  void* p = std::malloc(s == 0 ? 1 : s);
  if (p == nullptr) {
    log_sink(LOG_ERR, false, msg::out_of_memory);
    std::exit(EX_OSERR);
  }
  return p;
}

void resort_to_exit(bool when, const char* message, int status) {
  if (!when) return;
  log_sink(LOG_ERR, false, message);
  // exit still flushes stdio buffers, so output written earlier can appear.
  std::exit(status);
}

void resort_to_errno(bool when, const char* message, int status) {
  if (!when) return;
  log_sink(LOG_ERR, true, message);
  std::exit(status);
}

void resort_to_warning(bool when, const char* message) {
  if (when) warning(message);
}

void warning(const char* message) { log_sink(LOG_WARNING, false, message); }

}  // namespace trailmarker
