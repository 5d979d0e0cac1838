/* fuzz/failure_trap.c - preloaded into the filter while it is fuzzed or
 * replays fuzz findings: turns every logged failure that no input may cause
 * into an abort, which the fuzzer keeps as a crash.
 *
 * Every failure the filter reports is logged first, so the log is where the
 * oracle sits.  An input may make the filter log any warning about bad MIME,
 * and fail with "internal error: missing eol at section boundary" (a part's
 * delimiter line is the last line and has no line end) or "internal error:
 * header block too large".  Every other error line means a fault inside the
 * filter (output goes to /dev/null and the working directory is writable
 * while fuzzing), and so do the warnings that name an internal error other
 * than "changing non-multipart to mixed", which a signed type without a
 * boundary causes.  Nothing is written anywhere; a trapped line goes to
 * standard error before the abort.
 *
 * Built without sanitizer flags: under AddressSanitizer it is preloaded with
 * ASAN_OPTIONS=verify_asan_link_order=0.
 */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list ap);

static const char* const caused_by_input[] = {
    "internal error: missing eol at section boundary",
    "internal error: header block too large",
    "internal error: changing non-multipart to mixed",
    NULL,
};

static int expected(int priority, const char* message) {
  int i;
  for (i = 0; caused_by_input[i] != NULL; ++i) {
    if (strcmp(message, caused_by_input[i]) == 0) return 1;
  }
  if (LOG_PRI(priority) == LOG_ERR) return 0;
  return strncmp(message, "internal error: ", 16) != 0;
}

/* Every line of the filter has the form "%s\n" or "%s (%m)\n": the
 * message is the first argument. */
void vsyslog(int priority, const char* format, va_list ap) {
  const char* message = "?";
  if (strncmp(format, "%s", 2) == 0) message = va_arg(ap, const char*);
  if (!expected(priority, message)) {
    static const char head[] = "failure_trap: unexpected failure: ";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    (void)!write(STDERR_FILENO, message, strlen(message));
    (void)!write(STDERR_FILENO, "\n", 1);
    abort();
  }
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
