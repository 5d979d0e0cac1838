// base/char_io.cpp - character input and output with the line-end rules.
#include "base/char_io.h"

#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trailmarker {

int input::get() {
  if (got_nl_) {
    got_nl_ = false;
    return '\n';
  }
  if (in_next_ == in_end_ && !refill()) return EOF;
  const int c = in_[in_next_++];
  if (c == '\n') {
    got_nl_ = true;
    return '\r';
  }
  return c;
}

// drop_cr_before_lf - the n bytes read ahead without the CR of each CR LF,
// the runs between CRs moved down whole; the count left
std::size_t input::drop_cr_before_lf(std::size_t n) {
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < n) {
    const void* cr = std::memchr(in_ + i, '\r', n - i);
    const std::size_t run =
        (cr == nullptr ? n
                       : static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - in_)) -
        i;
    if (kept != i) std::memmove(in_ + kept, in_ + i, run);
    kept += run;
    i += run;
    if (i == n) break;
    if (i + 1 == n || in_[i + 1] != '\n') in_[kept++] = '\r';
    ++i;
  }
  return kept;
}

// Every CR LF is read as a bare LF, line by line, whatever the lines before
// it ended in: the CR is dropped here, before anything sees the bytes.  A
// message with bare LF headers may carry parts with CR LF lines (a client
// that sent CR CR LF), and their delimiters are found so.  A lone CR stays.
// A CR that ends a read waits for the next one to show what follows it.
bool input::refill() {
  for (;;) {
    // The end of the input is final, as for a stdio stream.
    if (in_ended_ || in_failed_) return false;
    std::size_t n = 0;
    if (cr_held_) {
      in_[n++] = '\r';
      cr_held_ = false;
    }
    std::ptrdiff_t got = 0;
    if (!source_ended_) {
      got = source_->read(in_ + n, sizeof in_ - n);
      if (got < 0) {
        in_failed_ = true;
        return false;
      }
      source_ended_ = got == 0;
    }
    n += static_cast<std::size_t>(got);
    if (n == 0) {
      in_ended_ = true;
      return false;
    }
    in_next_ = 0;
    in_end_ = n = drop_cr_before_lf(n);
    if (!source_ended_ && in_[n - 1] == '\r') {
      cr_held_ = true;
      in_end_ = n - 1;
    }
    if (in_end_ > 0) return true;
  }
}

std::size_t input::input_window(const unsigned char** bytes) {
  if (got_nl_) {
    *bytes = nullptr;
    return 0;
  }
  *bytes = in_ + in_next_;
  return in_end_ - in_next_;
}

bool output::flush() {
  if (out_used_ == 0) return true;
  const bool written = sink_->write(reinterpret_cast<const unsigned char*>(out_), out_used_);
  out_used_ = 0;
  if (!written) {
    if (!out_failed_) out_error_ = errno;
    out_failed_ = true;
  }
  return written;
}

int output::put(int c) {
  if (c == '\r' || c == EOF) return 0;
  last_put_ = c;
  if (out_used_ == sizeof out_ && !flush()) return EOF;
  out_[out_used_++] = static_cast<char>(c);
  return c;
}

std::size_t output::output_window(char** bytes) {
  *bytes = out_ + out_used_;
  return sizeof out_ - out_used_;
}

void output::commit_output(std::size_t n) {
  if (n == 0) return;
  out_used_ += n;
  last_put_ = static_cast<unsigned char>(out_[out_used_ - 1]);
}

// A run that does not fit fills the buffer, which is written out, and the
// rest follows: straight to the sink when it is a buffer's worth or more.
int output::write_run(const char* s, std::size_t n) {
  if (n == 0) return 0;
  last_put_ = static_cast<unsigned char>(s[n - 1]);
  std::size_t room = sizeof out_ - out_used_;
  if (n <= room) {
    std::memcpy(out_ + out_used_, s, n);
    out_used_ += n;
    return 0;
  }
  std::memcpy(out_ + out_used_, s, room);
  out_used_ += room;
  if (!flush()) return EOF;
  s += room;
  n -= room;
  if (n >= sizeof out_) {
    if (sink_->write(reinterpret_cast<const unsigned char*>(s), n)) return 0;
    if (!out_failed_) out_error_ = errno;
    out_failed_ = true;
    return EOF;
  }
  std::memcpy(out_, s, n);
  out_used_ = n;
  return 0;
}

int output::putstr(const char* s) { return putmem(s, std::strlen(s)); }

int output::putmem(const char* s, std::size_t n) {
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

void output::start_own_line() {
  if (!at_line_start()) {
    resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
  }
}

void output::flush_output_or_exit() {
  if (!flush()) resort_to_errno(true, msg::error_echoing, EX_IOERR);
  if (out_failed_) {
    errno = out_error_;  // the error of the write that failed first
    resort_to_errno(true, msg::error_echoing, EX_IOERR);
  }
}

void output::reset_output_to(byte_sink& sink) {
  sink_ = &sink;
  out_failed_ = false;
  out_error_ = 0;
  last_put_ = '\n';
  out_used_ = 0;
}

void input::reset_input_to(byte_source& source) {
  source_ = &source;
  got_nl_ = false;
  reset_input();
}

void input::reset_input() {
  in_ended_ = in_failed_ = source_ended_ = cr_held_ = false;
  in_next_ = in_end_ = 0;
}

}  // namespace trailmarker
