// buffer/scanning.cpp - look, lookback, empty and the callbacks.
#include <sysexits.h>

#include <cstdio>

#include "buffer/stream_buffer.h"

namespace trailmarker {

// With read set, buffer_read advances only when the walk stands exactly on it, so a walk begun
// further back rereads old text first and one begun beyond it moves nothing. It advances before
// the callback runs, so the character that stops the walk counts as read.
bool stream_buffer::look(callback_t which, int from, bool read) {
  int p = from;
  // One character held in memory: what the walk below does for it, straight
  if (which == one_char && p >= disk_buffer_filled && p < buffer_filled) {
    buffer_char = mem_buffer_start[ring_index(p)];
    if (read && p == buffer_read) buffer_read = p + 1;
    taken_char = buffer_char;
    return true;
  }
  // The disk part is read in sequence: only the first byte may need a seek.
  if (p < disk_buffer_filled) {
    while (p < disk_buffer_filled) {
      buffer_char = read_disk_byte(disk_buffer_start + p, false);
      if (read && p == buffer_read) buffer_read = p + 1;
      ++p;
      if (!callback(which)) return true;
    }
  }
  if (p < buffer_filled) {
    const unsigned char* q = mem_buffer_start + ring_index(p);
    while (p < buffer_filled) {
      buffer_char = *q;
      if (++q == mem_buffer_end) q = mem_buffer_start;
      if (read && p == buffer_read) buffer_read = p + 1;
      ++p;
      if (!callback(which)) return true;
    }
  }
  // The callback decides what running out means: one_char stops on -1, so look returns true with
  // taken_char at -1, while until_eol asks for more and look returns false.
  buffer_char = EOF;
  return !callback(which);
}

// With mark set, a mark on the walk's position follows it back, but only past characters the
// callback let through: from 5, with the mark at 5 and a stop at 3, it ends at 3. Passing position
// 0 clears the mark. Unlike look, no closing -1 is handed over.
bool stream_buffer::lookback(callback_t which, int from, bool mark) {
  int p = from;
  if (p >= disk_buffer_filled) {
    const unsigned char* q = mem_buffer_start + ring_index(p);
    while (p >= disk_buffer_filled) {
      buffer_char = *q;
      if (!callback(which)) return true;
      q = q == mem_buffer_start ? mem_buffer_end - 1 : q - 1;
      if (mark && buffer_mark == p) buffer_mark = p - 1;
      --p;
    }
  }
  for (; p >= 0 && disk_buffer_filled > 0; --p) {
    // Each step back lies before the place the last read left the stream, so every byte needs its
    // own seek.
    buffer_char = read_disk_byte(disk_buffer_start + p, true);
    if (!callback(which)) return true;
    if (mark && buffer_mark == p) buffer_mark = p - 1;
  }
  if (mark && buffer_mark == -1) {
    buffer_mark = 0;
    buffer_marked = false;
  }
  return false;
}

// The byte is already gone when the callback sees it, so the one that stops the walk is removed
// too. An empty buffer still gives one call with -1.
bool stream_buffer::empty(callback_t which) {
  while (buffer_filled > 0) {
    remove_front();
    if (!callback(which)) return true;
  }
  buffer_char = EOF;
  return !callback(which);
}

// write_or_exit - put for the echoing callbacks
void stream_buffer::write_or_exit(int c) {
  resort_to_errno(put(c) == EOF, msg::error_echoing, EX_IOERR);
}

// fold_equal - letters A to Z match their lower-case forms, nothing else folds
static bool fold_equal(int p, int c) {
  return p == c || (p >= 'A' && p <= 'Z' && p + 32 == c) || (c >= 'A' && c <= 'Z' && c + 32 == p);
}

// True asks the walk for another character and false stops it, the reverse of what the walks
// themselves return.
bool stream_buffer::callback(callback_t which) {
  const int c = buffer_char;
  // The shared steps: writing the character, counting down, the line end.
  const auto echo = [&] { write_or_exit(c); };
  const auto encode = [&] {
    if (c != EOF) encodechar(c);
  };
  // Counting comes before the test: a count of 3 stops on the third character, and a count of 0 or
  // less still takes one. The closing -1 is counted as well.
  const auto count_down = [&] { return --count > 0; };
  // Only LF after CR ends a line. after_cr outlives the walk, so a pair split between two walks is
  // still recognised; on the stop it stays true, as fill_line also leaves it.
  const auto eol_step = [&] {
    if (c == '\n' && after_cr) return false;
    after_cr = c == '\r';
    return true;
  };
  // The caller's buffer must have room for all that is saved, and no terminating null is added.
  const auto save = [&] {
    if (c != EOF) *callback_save++ = static_cast<char>(c);
  };
  // matched becomes true only when the last pattern character has been met; a mismatch or -1 stops
  // the walk with false. The pattern must not be empty, which compare_at sees to.
  const auto compare = [&](bool equal) {
    if (c != EOF && equal) {
      ++callback_compare;
      if (*callback_compare != '\0') return true;
      matched = true;
      return false;
    }
    matched = false;
    return false;
  };
  switch (which) {
    case one_char: taken_char = c; return false;
    case echoing_one_char:
      echo();
      taken_char = c;
      return false;
    case encoding_one_char:
      encode();
      taken_char = c;
      return false;
    case n_chars: return count_down();
    case echoing_n_chars: echo(); return count_down();
    case encoding_n_chars: encode(); return count_down();
    case saving_n_chars: save(); return count_down();
    case n_chars_until_match: {
      matched = c == callback_match;
      // Counted in its own statement so that a match also lowers count; inside the condition below
      // it would be skipped.
      const bool more = count_down();
      return !matched && more;
    }
    case until_match: return c != callback_match;
    case until_eol: return eol_step();
    case counting_until_eol: ++count; return eol_step();
    case saving_until_eol: save(); return eol_step();
    case until_no_buffer: return buffer_filled != 0;
    case until_start_marked: return !start_marked_reached();
    case echoing_until_start_marked: echo(); return !start_marked_reached();
    case encoding_until_start_marked: encode(); return !start_marked_reached();
    case comparing_head: return compare(c == static_cast<unsigned char>(*callback_compare));
    case case_insensitively_comparing_head:
      return compare(fold_equal(static_cast<unsigned char>(*callback_compare), c));
    // fill has already stored the raw byte; decode_stored_char takes it back, stores what it
    // decodes to, and makes the line-end test itself.
    case decoding_until_eol: return decode_stored_char();
    case until_input_ends: return true;
  }
  return false;
}

// compare_at - look with a comparing callback from p; matched is left with
// the answer.  Held in memory, the text is compared in the ring straight,
// with the look's last character and answer.
bool stream_buffer::compare_at(int p, const char* s, callback_t how) {
  matched = *s == '\0';
  if (matched) return true;
  if (p >= disk_buffer_filled) {
    const unsigned char* q = mem_buffer_start + ring_index(p);
    callback_compare = nullptr;
    // Running out of held text is a mismatch: "abc" against a final "ab" matches twice, then left
    // reaches 0 and the answer is false with buffer_char at -1.
    for (int left = buffer_filled - p;; --left, ++s) {
      if (left <= 0) {
        buffer_char = EOF;
        return matched = false;
      }
      const int c = *q;
      buffer_char = c;
      if (++q == mem_buffer_end) q = mem_buffer_start;
      const auto want = static_cast<unsigned char>(*s);
      if (how == comparing_head ? c != want : !fold_equal(want, c)) {
        return matched = false;
      }
      if (s[1] == '\0') return matched = true;
    }
  }
  // Text that starts on disk may run on into memory, and look crosses that border itself. It is
  // called without read, so buffer_read stays put.
  callback_compare = s;
  look(how, p, false);
  callback_compare = nullptr;
  return matched;
}

bool stream_buffer::buffer_begins_with(int p, const char* s) {
  return compare_at(p, s, comparing_head);
}

bool stream_buffer::buffer_heads_case_insensitively(int p, const char* s) {
  return compare_at(p, s, case_insensitively_comparing_head);
}

}  // namespace trailmarker
