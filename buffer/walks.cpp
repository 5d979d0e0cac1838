// buffer/walks.cpp - the walks along a body to the next line that begins
// with a given text, and the header block's lines taken in bulk.
#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "buffer/stream_buffer.h"

namespace trailmarker {

stream_buffer::header_lines stream_buffer::take_header_lines(bool (*kept)(const unsigned char*,
                                                                          int)) {
  header_lines found;
  if (buffer_read != buffer_filled) return found;
  const unsigned char* in = nullptr;
  const std::size_t window = input_window(&in);
  std::size_t taken = 0;
  bool unkept = false;
  while (taken < window) {
    const unsigned char* line = in + taken;
    const void* lf = std::memchr(line, '\n', window - taken);
    if (lf == nullptr) break;
    const auto n = static_cast<int>(static_cast<const unsigned char*>(lf) - line);
    if (n == 0 || line[0] == '\r' || !line_fits(n)) break;
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation && kept(line, n)) break;
    const int start = buffer_filled;
    store_line(line, n);
    taken += static_cast<std::size_t>(n) + 1;
    if (!continuation) {
      // The header collected before the first one taken is the caller's
      // to save; it stays where it is while lines are stored after it.
      if (buffer_mark < start && !unkept) found = {buffer_mark, start};
      unkept = true;
      buffer_mark = start;
      buffer_marked = true;
      matched = false;
      callback_compare = nullptr;
    }
    buffer_read = buffer_filled;
    buffer_char = taken_char = line[0];
  }
  if (taken == 0) return found;
  consume_input(taken);
  after_cr = true;
  return found;
}

bool stream_buffer::fill_header_line() {
  after_cr = false;
  fill_line(when_full_t::shunt);
  return buffer_read != buffer_filled;
}

int stream_buffer::held_span(int p, const unsigned char** bytes) const {
  if (p < disk_buffer_filled || p >= buffer_filled) return 0;
  const int at = ring_index(p);
  *bytes = mem_buffer_start + at;
  const int to_end = mem_buffer_size - at;
  return buffer_filled - p < to_end ? buffer_filled - p : to_end;
}

int stream_buffer::char_at_read() {
  look(one_char, buffer_read, false);
  return taken_char;
}

int stream_buffer::line_length(int from) {
  after_cr = false;
  count = 0;
  const bool complete = look(counting_until_eol, from, false);
  return complete ? count : -1;
}

void stream_buffer::copy_line(int from, char* to) {
  after_cr = false;
  callback_save = to;
  look(saving_until_eol, from, false);
  callback_save = nullptr;
}

void stream_buffer::copy_range(int start, int end, char* to) {
  callback_save = to;
  count = end - start;
  look(saving_n_chars, start, false);
  callback_save = nullptr;
}

void stream_buffer::read_line() {
  after_cr = false;
  look(until_eol, buffer_read, true);
}

int stream_buffer::find_back(int c, int from) {
  callback_match = c;
  buffer_mark = from;  // carried back to where the search stops
  buffer_marked = true;
  if (!lookback(until_match, from, true)) return -1;
  return buffer_mark;
}

// pass_lines - the whole lines in the input's read-ahead that cannot begin
// with head (their first byte, as stored, is not head's) go straight to the
// output, leaving the state that a fill, a check and an echo for each of
// them would leave: the ring positions moved on by the bytes they would
// have stored there
void stream_buffer::pass_lines(const char* head) {
  if (buffer_filled != 0 || replacements_count != 0 || *head == '\0') return;
  const unsigned char* in = nullptr;
  const std::size_t window = input_window(&in);
  const auto first = static_cast<unsigned char>(head[0]);
  std::size_t taken = 0;
  std::size_t stored = 0;  // each LF stored as CR LF
  while (taken < window) {
    const void* lf = std::memchr(in + taken, '\n', window - taken);
    if (lf == nullptr) break;
    const auto length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - (in + taken));
    const unsigned char line_head = length == 0 ? '\r' : in[taken];
    if (line_head == first || length + 2 > static_cast<std::size_t>(line_start_limit)) break;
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

bool stream_buffer::walk_one_line(callback_t n_chars_cb, callback_t processing,
                                  when_full_t when_full, const char* head) {
  const bool decoding_walk = processing == decoding_until_eol;
  if (input_ended()) return true;
  if (mem_buffer_filled > line_start_limit) {
    count = mem_buffer_filled - line_start_limit;
    // The two walks that write what they remove do it in bulk.
    if (n_chars_cb == echoing_n_chars || n_chars_cb == encoding_n_chars) {
      if (n_chars_cb == echoing_n_chars) {
        echo_front(count);
      } else {
        encode_front(watched(count));
      }
      count = 0;
    } else {
      empty(n_chars_cb);
    }
  }
  if (n_chars_cb == echoing_n_chars) pass_lines(head);
  // The whole lines read ahead that cannot begin with head decode at once.
  if (decoding_walk) {
    decode_lines(line_start_limit, *head == '\0' ? -1 : static_cast<unsigned char>(*head));
  }
  after_cr = false;
  const bool stopped_by_design = fill_line(when_full_t::stop);
  if (stopped_by_design || input_ended()) {
    if (buffer_read == buffer_filled) return *head == '\0';
    const bool delimiter = *head != '\0' && buffer_begins_with(buffer_read, head);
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

int stream_buffer::watched(int n) {
  if (watch_.before_leaving == nullptr) return n;
  const int held = buffer_filled;
  watch_.before_leaving(watch_.context, n);
  const int left = n - (held - buffer_filled);
  return left > 0 ? left : 0;
}

void stream_buffer::walk_to_line(walk_t how, const char* head, front_watch watch) {
  callback_t n_chars_cb = echoing_n_chars;
  function_t process = &stream_buffer::echo_buffer;
  callback_t processing = until_eol;
  when_full_t when_full = when_full_t::echo;
  if (how == walk_t::skip) {
    n_chars_cb = n_chars;
    process = &stream_buffer::skip_buffer;
    when_full = when_full_t::discard;
  } else if (how == walk_t::decode) {
    n_chars_cb = encoding_n_chars;
    process = &stream_buffer::read_buffer;
    processing = decoding_until_eol;
    when_full = when_full_t::encode;
    watch_ = watch;
  }
  do {
    (this->*process)();
  } while (!walk_one_line(n_chars_cb, processing, when_full, head));
  if (how == walk_t::decode) finish_section_decoding();
  watch_ = {};
}

void stream_buffer::fill_all() { fill(until_input_ends, when_full_t::shunt); }

void stream_buffer::start_ring_at(int offset) {
  resort_to_exit(buffer_filled != 0, msg::unexpected_data_in_buffer, EX_SOFTWARE);
  mem_buffer_next_empty = mem_buffer_next_fill = mem_buffer_start + offset;
}

}  // namespace trailmarker
