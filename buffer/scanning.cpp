// buffer/scanning.cpp - look, lookback, empty and the callback family.
#include "buffer/scanning.h"

#include <sysexits.h>

#include <cstdio>

#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"

namespace trailmarker {

int buffer_char = EOF;
char* callback_save = nullptr;
const char* callback_compare = nullptr;
int callback_match = 0;
int callback_int = 0;
bool callback_bool = false;

bool look(callback_t callback, int from, bool read) {
  int p = from;
  // The disk part is read in sequence: only the first byte may need a seek.
  if (p < disk_buffer_filled) {
    while (p < disk_buffer_filled) {
      buffer_char = read_disk_byte(disk_buffer_start + p, false);
      if (read && p == buffer_read) buffer_read = p + 1;
      ++p;
      if (!callback()) return true;
    }
  }
  if (p < buffer_filled) {
    const unsigned char* q = mem_buffer_start + ring_index(p);
    while (p < buffer_filled) {
      buffer_char = *q;
      if (++q == mem_buffer_end) q = mem_buffer_start;
      if (read && p == buffer_read) buffer_read = p + 1;
      ++p;
      if (!callback()) return true;
    }
  }
  buffer_char = EOF;
  return !callback();
}

bool lookback(callback_t callback, int from, bool mark) {
  int p = from;
  if (p >= disk_buffer_filled) {
    const unsigned char* q = mem_buffer_start + ring_index(p);
    while (p >= disk_buffer_filled) {
      buffer_char = *q;
      if (!callback()) return true;
      q = q == mem_buffer_start ? mem_buffer_end - 1 : q - 1;
      if (mark && buffer_mark == p) buffer_mark = p - 1;
      --p;
    }
  }
  for (; p >= 0 && disk_buffer_filled > 0; --p) {
    buffer_char = read_disk_byte(disk_buffer_start + p, true);
    if (!callback()) return true;
    if (mark && buffer_mark == p) buffer_mark = p - 1;
  }
  if (mark && buffer_mark == -1) {
    buffer_mark = 0;
    buffer_marked = false;
  }
  return false;
}

bool empty(callback_t callback) {
  while (buffer_filled > 0) {
    remove_front();
    if (!callback()) return true;
  }
  buffer_char = EOF;
  return !callback();
}

// write_or_exit - put for the echoing callbacks
static void write_or_exit(int c) { resort_to_errno(put(c) == EOF, msg::error_echoing, EX_IOERR); }

static void encode_char(int c) {
  if (c != EOF) encodechar(c);
}

static bool count_down() { return --callback_int > 0; }

static bool eol_step(int c) {
  if (c == '\n' && callback_bool) return false;
  callback_bool = c == '\r';
  return true;
}

static bool start_marked_reached() { return buffer_marked ? buffer_mark == 0 : buffer_read == 0; }

bool one_char() {
  callback_int = buffer_char;
  return false;
}

bool echoing_one_char() {
  write_or_exit(buffer_char);
  callback_int = buffer_char;
  return false;
}

bool encoding_one_char() {
  encode_char(buffer_char);
  callback_int = buffer_char;
  return false;
}

bool n_chars() { return count_down(); }

bool echoing_n_chars() {
  write_or_exit(buffer_char);
  return count_down();
}

bool encoding_n_chars() {
  encode_char(buffer_char);
  return count_down();
}

bool saving_n_chars() {
  if (buffer_char != EOF) *callback_save++ = static_cast<char>(buffer_char);
  return count_down();
}

bool n_chars_until_match() {
  callback_bool = buffer_char == callback_match;
  const bool more = count_down();
  return !callback_bool && more;
}

bool until_match() { return buffer_char != callback_match; }

bool until_eol() { return eol_step(buffer_char); }

bool counting_until_eol() {
  ++callback_int;
  return eol_step(buffer_char);
}

bool saving_until_eol() {
  if (buffer_char != EOF) *callback_save++ = static_cast<char>(buffer_char);
  return eol_step(buffer_char);
}

bool echoing_until_no_lookbehind() {
  write_or_exit(buffer_char);
  return buffer_read != 0;
}

bool encoding_until_no_lookbehind() {
  encode_char(buffer_char);
  return buffer_read != 0;
}

bool until_no_disk_buffer() { return disk_buffer_filled != 0; }

bool echoing_until_no_disk_buffer() {
  write_or_exit(buffer_char);
  return disk_buffer_filled != 0;
}

bool encoding_until_no_disk_buffer() {
  encode_char(buffer_char);
  return disk_buffer_filled != 0;
}

bool until_no_buffer() { return buffer_filled != 0; }

bool until_start_marked() { return !start_marked_reached(); }

bool echoing_until_start_marked() {
  write_or_exit(buffer_char);
  return !start_marked_reached();
}

bool encoding_until_start_marked() {
  encode_char(buffer_char);
  return !start_marked_reached();
}

bool comparing_head() {
  if (buffer_char != EOF && buffer_char == static_cast<unsigned char>(*callback_compare)) {
    ++callback_compare;
    if (*callback_compare != '\0') return true;
    callback_bool = true;
    return false;
  }
  callback_bool = false;
  return false;
}

// fold_equal - letters A to Z match their lower-case forms, nothing else folds
static bool fold_equal(int p, int c) {
  return p == c || (p >= 'A' && p <= 'Z' && p + 32 == c) || (c >= 'A' && c <= 'Z' && c + 32 == p);
}

bool case_insensitively_comparing_head() {
  if (buffer_char != EOF &&
      fold_equal(static_cast<unsigned char>(*callback_compare), buffer_char)) {
    ++callback_compare;
    if (*callback_compare != '\0') return true;
    callback_bool = true;
    return false;
  }
  callback_bool = false;
  return false;
}

bool buffer_begins_with(int p, const char* s) {
  callback_bool = *s == '\0';
  if (callback_bool) return true;
  callback_compare = s;
  look(comparing_head, p, false);
  callback_compare = nullptr;
  return callback_bool;
}

}  // namespace trailmarker
