// base/char_io.h - the only reader of the message (input) and the only
// writer of the result (output), each with a buffer of its own.
//
// get() turns every input LF into CR LF; put() drops every CR, so inside the
// filter each line ends in CR LF while input and output use bare LF.  Each
// CR LF of the input is read as a bare LF, line by line (a lone CR stays a
// CR); the read-ahead already holds it so.  The
// bulk paths reach into the two buffers through the windows below; what
// they write is the same as byte by byte through get and put.
#pragma once

#include <cstddef>

#include "base/byte_io.h"
#include "base/diagnostics.h"

namespace trailmarker {

// Fewer, larger reads and writes than a pipe's 4 KiB; 32 KiB keeps what a
// large message touches near a small one's.
inline constexpr std::size_t io_buffer_size = 1 << 15;

// input - the message as it is read: a read-ahead over the source it holds.
class input {
 public:
  explicit input(byte_source& source) : source_(&source) {}

  input(const input&) = delete;
  input& operator=(const input&) = delete;

  // get - the next input character 0..255 with LF seen as CR LF, or EOF
  int get();

  // input_ended - whether a read has found the end of the input
  bool input_ended() const { return in_ended_; }

  // input_failed - whether a read has failed (errno is then its error)
  bool input_failed() const { return in_failed_; }

  // last_input - the last byte taken from the input (by get or through the
  // window; an LF for a line end), EOF before any; read at the end of the
  // input, it is the input's last byte
  int last_input() const { return in_next_ > 0 ? in_[in_next_ - 1] : EOF; }

  // input_window - the bytes read ahead that get has not yet handed out
  // (none while the LF of a CR LF is still due); reads nothing
  std::size_t input_window(const unsigned char** bytes);

  // consume_input - take n bytes of the window; the taker stores each LF
  // among them as CR LF, as get hands it out
  void consume_input(std::size_t n) { in_next_ += n; }

  // reset_input - a new input: nothing read ahead, no end or failure seen
  // (an LF due stays due)
  void reset_input();
  // reset_input_to - reset_input with no LF due, reading from source (tests)
  void reset_input_to(byte_source& source);

 private:
  // refill - read more input into the read-ahead: false at its end or on
  // failure (in_failed_ set)
  bool refill();
  std::size_t drop_cr_before_lf(std::size_t n);

  byte_source* source_;
  bool got_nl_ = false;  // the CR standing for an input LF was returned
  bool in_ended_ = false;
  bool in_failed_ = false;
  bool source_ended_ = false;  // the source has reported its end
  bool cr_held_ = false;       // a CR ending the last read waits for the next
  std::size_t in_next_ = 0;    // the next byte of in_ to hand out
  std::size_t in_end_ = 0;     // the end of what in_ holds
  unsigned char in_[io_buffer_size];
};

// output - the result as it is written: a write buffer over the sink it holds.
class output {
 public:
  explicit output(byte_sink& sink) : sink_(&sink) {}

  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // output_window - room the write buffer has for bytes written straight
  // into it; commit_output makes n bytes of it written.  Neither flushes,
  // so a write through the window fails nowhere put would not.
  std::size_t output_window(char** bytes);
  // commit_output - n bytes of the window are written; none may be a CR
  void commit_output(std::size_t n);
  // put - write c unless it is CR or EOF; the byte written, or EOF on failure
  int put(int c);
  // putstr - put each byte of s; EOF at the first failed write, else 0
  int putstr(const char* s);
  // putmem - put n bytes of s (NULs included); EOF at the first failure, else 0
  int putmem(const char* s, std::size_t n);

  // at_line_start - whether the output so far is empty or ends in a line end
  bool at_line_start() const { return last_put_ == '\n'; }

  // start_own_line - write a line end unless the output stands at a line
  // start ("error echoing string", 74, when that fails)
  void start_own_line();

  // flush_output_or_exit - write out the buffer; "error echoing", 74, on
  // failure now or of any earlier write
  void flush_output_or_exit();
  // reset_output_to - nothing held for writing, no failure seen, the output
  // at a line start, writing to sink (tests)
  void reset_output_to(byte_sink& sink);

 private:
  // flush - hand the write buffer to the sink; false with errno on failure
  bool flush();
  // write_run - n bytes that hold no CR, as put would one by one
  int write_run(const char* s, std::size_t n);

  byte_sink* sink_;
  int last_put_ = '\n';  // the last byte written; empty output counts as a line start
  bool out_failed_ = false;
  int out_error_ = 0;  // errno of the first failed write
  std::size_t out_used_ = 0;
  char out_[io_buffer_size];
};

}  // namespace trailmarker
