/* tests/support/syslog_preload.c - a stand-in for the system log, preloaded
 * into the filter by the end-to-end cases.
 *
 * Each call writes exactly one line to standard error: "<level>: <message>",
 * level "err", "warning" or "notice" (any other priority by its number), the facility
 * bits masked off.  %m is expanded here, from errno as it was on entry, and a
 * trailing line end in the format is not doubled.  Nothing else the library
 * offers (openlog, closelog) is replaced; the filter never calls them.
 *
 * Built without sanitizer flags: under AddressSanitizer it is preloaded with
 * ASAN_OPTIONS=verify_asan_link_order=0, and must not pull in a runtime of
 * its own.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list ap);

/* write_all - write all of n bytes to standard error, ignoring failure */
static void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

/* expand_m - copy format to out with each %m replaced by text, its own
 * percent signs doubled so the result is still a format; %% is kept whole */
static void expand_m(const char* format, const char* text, char* out, size_t size) {
  size_t o = 0;
  for (const char* f = format; *f != '\0' && o + 1 < size; ++f) {
    if (f[0] == '%' && f[1] == 'm') {
      for (const char* t = text; *t != '\0' && o + 2 < size; ++t) {
        if (*t == '%') out[o++] = '%';
        out[o++] = *t;
      }
      ++f;
    } else if (f[0] == '%' && f[1] == '%' && o + 2 < size) {
      out[o++] = *f++;
      out[o++] = *f;
    } else {
      out[o++] = *f;
    }
  }
  out[o] = '\0';
}

static void log_line(int priority, const char* format, va_list ap) {
  const char* text = strerror(errno);
  char expanded[1024];
  char line[4096];
  const char* level;
  char number[16];
  size_t n;
  int written;

  expand_m(format, text, expanded, sizeof expanded);
  switch (LOG_PRI(priority)) {
    case LOG_ERR: level = "err"; break;
    case LOG_WARNING: level = "warning"; break;
    case LOG_NOTICE: level = "notice"; break;
    default:
      snprintf(number, sizeof number, "%d", LOG_PRI(priority));
      level = number;
      break;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  written = vsnprintf(line, sizeof line, expanded, ap);
#pragma GCC diagnostic pop
  if (written < 0) return;
  n = strlen(line);
  while (n > 0 && line[n - 1] == '\n') --n;
  write_all(level, strlen(level));
  write_all(": ", 2);
  write_all(line, n);
  write_all("\n", 1);
}

void vsyslog(int priority, const char* format, va_list ap) {
  int saved = errno;
  log_line(priority, format, ap);
  errno = saved;
}

void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list ap) {
  (void)flag;
  vsyslog(priority, format, ap);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  va_list ap;
  (void)flag;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}
