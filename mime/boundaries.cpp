// mime/boundaries.cpp - delimiter lines and the walks along a body.
#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "mime/mime_reader.h"

namespace trailmarker {

void mime_reader::read_boundary(char** boundary) {
  const bool buffered = buffer_read < buffer_filled;
  int length = 0;
  if (buffered) {
    after_cr = false;
    count = 0;
    const bool complete = look(counting_until_eol, buffer_read, false);
    resort_to_exit(!complete, msg::missing_eol_at_boundary, EX_SOFTWARE);
    length = count - 2;
  }
  char* b = static_cast<char*>(alloc_or_exit(static_cast<std::size_t>(length) + 3));
  if (buffered) {
    after_cr = false;
    callback_save = b;
    look(saving_until_eol, buffer_read, false);
    callback_save = nullptr;
  }
  // Transports may pad a delimiter line with blanks; the part ends at the
  // next delimiter line with or without them.
  while (length > 0 && (b[length - 1] == ' ' || b[length - 1] == '\t')) --length;
  b[length] = '\0';
  if (buffered) {
    after_cr = false;
    look(until_eol, buffer_read, true);
  }
  *boundary = b;
}

// pass_lines - in the echo walk with nothing buffered, the whole lines in
// the input's read-ahead that cannot be delimiter lines (their first byte,
// as stored, is not the boundary's) go straight to the output, leaving the
// state that a fill, a check and an echo for each of them would leave: the
// ring positions moved on by the bytes they would have stored there
void mime_reader::pass_lines(const char* boundary) {
  if (buffer_filled != 0 || replacements_count != 0 || *boundary == '\0') return;
  const unsigned char* in = nullptr;
  const std::size_t window = input_window(&in);
  const auto first = static_cast<unsigned char>(boundary[0]);
  std::size_t taken = 0;
  std::size_t stored = 0;  // each LF stored as CR LF
  while (taken < window) {
    const void* lf = std::memchr(in + taken, '\n', window - taken);
    if (lf == nullptr) break;
    const auto length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - (in + taken));
    const unsigned char head = length == 0 ? '\r' : in[taken];
    if (head == first || length + 2 > static_cast<std::size_t>(line_start_limit)) break;
    taken += length + 1;
    stored += length + 2;
  }
  if (taken == 0) return;
  resort_to_errno(putmem(reinterpret_cast<const char*>(in), taken) == EOF, msg::error_echoing,
                  EX_IOERR);
  consume_input(taken);
  const auto offset = static_cast<std::size_t>(mem_buffer_next_fill - mem_buffer_start) + stored;
  mem_buffer_next_fill = mem_buffer_start + (offset & (mem_buffer_size - 1));
  mem_buffer_next_empty = mem_buffer_next_fill;
  buffer_char = '\n';
  after_cr = true;
  buffer_marked = false;
}

bool mime_reader::process_one_line_checking_boundary(callback_t n_chars_cb, function_t process,
                                                     callback_t processing, when_full_t when_full,
                                                     const char* boundary) {
  (void)process;
  const bool decoding_walk = processing == decoding_until_eol;
  if (input_ended()) return true;
  if (mem_buffer_filled > line_start_limit) {
    count = mem_buffer_filled - line_start_limit;
    // The two walks that write what they remove do it in bulk.
    if (n_chars_cb == echoing_n_chars || n_chars_cb == encoding_n_chars) {
      if (n_chars_cb == echoing_n_chars) {
        echo_front(count);
      } else {
        encode_front(count);
      }
      count = 0;
    } else {
      empty(n_chars_cb);
    }
  }
  if (n_chars_cb == echoing_n_chars) pass_lines(boundary);
  // The whole lines read ahead that cannot be delimiter lines decode at once.
  if (decoding_walk) {
    decode_lines(line_start_limit, *boundary == '\0' ? -1 : static_cast<unsigned char>(*boundary));
  }
  after_cr = false;
  const bool stopped_by_design = fill_line(when_full_t::stop);
  if (stopped_by_design || input_ended()) {
    if (buffer_read == buffer_filled) return *boundary == '\0';
    const bool delimiter = *boundary != '\0' && buffer_begins_with(buffer_read, boundary);
    if (decoding_walk && !delimiter) decode_lookahead();
    return delimiter;
  }
  // Memory filled before the line ended: the line is streamed unexamined.
  if (decoding_walk) decode_lookahead();
  // A CR that was the last byte to fit leaves after_cr set, so that
  // the LF read next still ends this line.
  fill(processing, when_full);
  return false;
}

// walk_to_boundary - process, then check the next line, until a delimiter
// line or the end of input
void mime_reader::walk_to_boundary(callback_t n_chars_cb, function_t process, callback_t processing,
                                   when_full_t when_full, const char* boundary) {
  do {
    (this->*process)();
  } while (
      !process_one_line_checking_boundary(n_chars_cb, process, processing, when_full, boundary));
}

void mime_reader::echo_to_boundary(const char* boundary) {
  walk_to_boundary(echoing_n_chars, &stream_buffer::echo_buffer, until_eol, when_full_t::echo,
                   boundary);
}

void mime_reader::skip_to_boundary(const char* boundary) {
  walk_to_boundary(n_chars, &stream_buffer::skip_buffer, until_eol, when_full_t::discard, boundary);
}

void mime_reader::decode_and_read_to_boundary_encoding_when_full(const char* boundary) {
  walk_to_boundary(encoding_n_chars, &stream_buffer::read_buffer, decoding_until_eol,
                   when_full_t::encode, boundary);
  finish_section_decoding();
}

bool mime_reader::at_final_boundary(char* boundary) {
  if (buffer_read == buffer_filled) {
    warning(msg::probably_unexpected_end);
    return true;
  }
  const std::size_t n = std::strlen(boundary);
  boundary[n] = '-';
  boundary[n + 1] = '-';
  boundary[n + 2] = '\0';
  const bool final_line = buffer_begins_with(buffer_read, boundary);
  boundary[n] = '\0';
  return final_line;
}

void mime_reader::output_boundary(const char* boundary) {
  start_own_line();
  resort_to_errno(putstr(boundary) == EOF || putstr("\r\n") == EOF, msg::error_echoing_string,
                  EX_IOERR);
}

void mime_reader::output_final_boundary(const char* boundary) {
  start_own_line();
  resort_to_errno(putstr(boundary) == EOF || putstr("--\r\n") == EOF, msg::error_echoing_string,
                  EX_IOERR);
}

}  // namespace trailmarker
