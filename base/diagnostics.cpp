// base/diagnostics.cpp - failures, the system log and allocation.
#include "base/diagnostics.h"

#include <sysexits.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trailmarker {

// Assembles the line piece by piece, and a null message gives an empty string whatever the other
// fields hold.
std::string outcome::text() const {
  if (message == nullptr) return {};
  std::string t = message;
  if (!subject.empty()) {
    t += ' ';
    for (const char c : subject) {
      const auto b = static_cast<unsigned char>(c);
      // The unsigned value keeps bytes from 0x80 up out of the control range, so UTF-8 names pass
      // as they are. An LF, 0x0A, becomes the four characters \x0A.
      if (b >= 0x20 && b != 0x7f) {
        t += c;
        continue;
      }
      static constexpr char hex[] = "0123456789ABCDEF";
      t += "\\x";
      t += hex[b >> 4];
      t += hex[b & 0xf];
    }
  }
  // A reason wins over the errno text when both are set.
  if (reason != nullptr || with_errno) {
    t += " (";
    t += reason != nullptr ? reason : std::strerror(error_number);
    t += ")";
  }
  return t;
}

void syslog_log::write(int priority, const char* message, bool with_errno, int error_number) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // -Wpedantic calls %m (glibc's errno text) non-ISO
  if (with_errno) {
    // %m takes errno at the moment of the call, so the captured value must go in right before it.
    errno = error_number;
    syslog(LOG_MAIL | priority, "%s (%m)\n", message);
  } else {
    syslog(LOG_MAIL | priority, "%s\n", message);
  }
#pragma GCC diagnostic pop
}

void reporter::warning(const char* message) const {
  if (log_ != nullptr) log_->write(LOG_WARNING, message, false, 0);
}

void reporter::notice(const char* message) const {
  if (log_ != nullptr) log_->write(LOG_NOTICE, message, false, 0);
}

void* alloc_or_exit(std::size_t s) {
  // malloc(0) may return null, which would pass for exhaustion.
  void* p = std::malloc(s == 0 ? 1 : s);
  if (p == nullptr) throw failure{outcome{EX_OSERR, msg::out_of_memory, false, 0}};
  return p;
}

void resort_to_exit(bool when, const char* message, int status) {
  if (when) throw failure{outcome{status, message, false, 0}};
}

void resort_to_errno(bool when, const char* message, int status) {
  // errno is read only here, so nothing that may change it can come between the failing call and
  // this one.
  if (when) throw failure{outcome{status, message, true, errno}};
}

}  // namespace trailmarker
