// driver/char_io.cpp - character input and output with the line-end rules.
#include "driver/char_io.h"

#include <sysexits.h>

#include <cstring>

#include "driver/diagnostics.h"

namespace trailmarker {

std::FILE* input_stream = stdin;
std::FILE* output_stream = stdout;

static bool got_nl = false;  // the CR standing for an input LF was returned
static int last_put = '\n';  // the last byte written; empty output counts as a line start

int get() {
  if (got_nl) {
    got_nl = false;
    return '\n';
  }
  int c = getc_unlocked(input_stream);
  if (c == '\n') {
    got_nl = true;
    return '\r';
  }
  return c;
}

// The window is glibc's read-ahead, the very pointers its getc_unlocked
// works on; elsewhere the window is empty and every byte goes through get.
std::size_t input_window(const unsigned char** bytes) {
#if defined(__GLIBC__)
  if (!got_nl) {
    *bytes = reinterpret_cast<const unsigned char*>(input_stream->_IO_read_ptr);
    return static_cast<std::size_t>(input_stream->_IO_read_end - input_stream->_IO_read_ptr);
  }
#endif
  *bytes = nullptr;
  return 0;
}

void consume_input(std::size_t n) {
#if defined(__GLIBC__)
  input_stream->_IO_read_ptr += n;
#else
  (void)n;
#endif
}

int put(int c) {
  if (c == '\r' || c == EOF) return 0;
  last_put = c;
  return putc_unlocked(c, output_stream);
}

std::size_t output_window(char** bytes) {
#if defined(__GLIBC__)
  *bytes = output_stream->_IO_write_ptr;
  return output_stream->_IO_write_ptr < output_stream->_IO_write_end
             ? static_cast<std::size_t>(output_stream->_IO_write_end - output_stream->_IO_write_ptr)
             : 0;
#else
  *bytes = nullptr;
  return 0;
#endif
}

void commit_output(std::size_t n) {
  if (n == 0) return;
#if defined(__GLIBC__)
  output_stream->_IO_write_ptr += n;
  last_put = static_cast<unsigned char>(output_stream->_IO_write_ptr[-1]);
#endif
}

// write_run - write n bytes that hold no CR, as put would one by one: into
// the stream's buffer while they fit, through fwrite (which flushes where
// putc would) when not
static int write_run(const char* s, std::size_t n) {
  if (n == 0) return 0;
  char* window = nullptr;
  if (output_window(&window) >= n) {
    std::memcpy(window, s, n);
    commit_output(n);
    return 0;
  }
  last_put = static_cast<unsigned char>(s[n - 1]);
  return fwrite_unlocked(s, 1, n, output_stream) == n ? 0 : EOF;
}

int putstr(const char* s) { return putmem(s, std::strlen(s)); }

int putmem(const char* s, std::size_t n) {
  // Runs between CRs go out whole; the CRs are dropped.
  while (n > 0) {
    const void* cr = std::memchr(s, '\r', n);
    const std::size_t run =
        cr == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(cr) - s);
    if (write_run(s, run) == EOF) return EOF;
    if (cr == nullptr) break;
    s += run + 1;
    n -= run + 1;
  }
  return 0;
}

bool at_line_start() { return last_put == '\n'; }

void start_own_line() {
  if (!at_line_start()) {
    resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
  }
}

void flush_output_or_exit() {
  resort_to_errno(std::fflush(output_stream) == EOF || std::ferror(output_stream) != 0,
                  msg::error_echoing, EX_IOERR);
}

void reset_char_io() {
  got_nl = false;
  last_put = '\n';
}

}  // namespace trailmarker
