// buffer/marked_output.cpp - replacements, marked output and pos_of.
#include <sysexits.h>

#include "buffer/stream_buffer.h"

namespace trailmarker {

// The text is held as a pointer, not copied, so it must live until the replacement is applied. The
// returned index holds only until make_replacements drops an entry.
int stream_buffer::add_replacement(int start, int end, const char* text) {
  resort_to_exit(replacements_count >= max_replacements, msg::too_many_replacements, EX_SOFTWARE);
  replacement_starts[replacements_count] = start;
  replacement_ends[replacements_count] = end;
  replacement_strings[replacements_count] = text;
  return replacements_count++;
}

// A range recorded with exactly these ends loses its text instead of taking a second slot; one
// that merely overlaps is added as new.
void stream_buffer::remove_range(int start, int end) {
  for (int i = 0; i < replacements_count; ++i) {
    if (replacement_starts[i] == start && replacement_ends[i] == end) {
      replacement_strings[i] = nullptr;
      return;
    }
  }
  add_replacement(start, end, nullptr);
}

// shift_replacements - every entry moves down by n positions
void stream_buffer::shift_replacements(int n) {
  for (int i = 0; i < replacements_count; ++i) {
    replacement_starts[i] -= n;
    replacement_ends[i] -= n;
  }
}

// empty_to_mark - empty(start_marked) with the mark set: the bytes before
// the mark removed, echoed or encoded in bulk by the two walks that write
void stream_buffer::empty_to_mark(callback_t start_marked) {
  // The bulk calls take exactly as many bytes as asked, so a mark beyond the held text is left to
  // empty, which stops when the buffer runs out.
  if (buffer_marked && buffer_mark <= buffer_filled) {
    if (start_marked == echoing_until_start_marked) return echo_front(buffer_mark);
    if (start_marked == encoding_until_start_marked) return encode_front(buffer_mark);
  }
  empty(start_marked);
}

// Positions shift with every removal. For ranges 5 to 8 and 12 to 14, five bytes are written and
// the ranges become 0 to 3 and 7 to 9; then the first text is written, three bytes are dropped,
// and the second range stands at 4 to 6. With nothing read, the entries stay recorded.
void stream_buffer::make_replacements(callback_t one_char_cb, callback_t start_marked) {
  if (buffer_read == 0) return;
  buffer_marked = false;
  while (replacements_count > 0) {
    int chosen = 0;
    for (int i = 1; i < replacements_count; ++i) {
      if (replacement_starts[i] < replacement_starts[chosen]) chosen = i;
    }
    buffer_mark = replacement_starts[chosen];
    buffer_marked = true;
    shift_replacements(buffer_mark);
    // empty removes a byte before it asks its callback, so a mark at 0 must not start a walk.
    if (buffer_mark > 0) empty_to_mark(start_marked);
    if (const char* text = replacement_strings[chosen]; text != nullptr) {
      for (; *text != '\0'; ++text) {
        buffer_char = static_cast<unsigned char>(*text);
        callback(one_char_cb);
      }
    }
    buffer_mark = replacement_ends[chosen];
    buffer_marked = true;
    shift_replacements(buffer_mark);
    if (buffer_mark > 0) empty(until_start_marked);
    for (int i = chosen + 1; i < replacements_count; ++i) {
      replacement_starts[i - 1] = replacement_starts[i];
      replacement_ends[i - 1] = replacement_ends[i];
      replacement_strings[i - 1] = replacement_strings[i];
    }
    --replacements_count;
    buffer_marked = false;
  }
}

void stream_buffer::echo_lookbehind() {
  make_replacements(echoing_one_char, echoing_until_start_marked);
  if (buffer_read > 0) echo_front(buffer_read);
}

void stream_buffer::encode_lookbehind() {
  make_replacements(encoding_one_char, encoding_until_start_marked);
  if (buffer_read > 0) encode_front(buffer_read);
}

void stream_buffer::encode_replacements() {
  make_replacements(encoding_one_char, encoding_until_start_marked);
}

void stream_buffer::echo_buffer() {
  read_buffer();
  echo_lookbehind();
}

void stream_buffer::skip_buffer() { empty(until_no_buffer); }

void stream_buffer::encode_to_mark() {
  if (buffer_mark > 0) empty_to_mark(encoding_until_start_marked);
}

// buffer_read serves as the cursor and is put back at the end. Each look stops just past a
// first-character match and the rest is compared there: "ab" in "aab" fails at 0 and is found at
// 1.
int stream_buffer::pos_of(const char* text, int from, int to) {
  if (*text == '\0') return from;
  const int saved_read = buffer_read;
  buffer_read = from;
  callback_match = static_cast<unsigned char>(text[0]);
  int result = -1;
  for (;;) {
    // The callback tests a character before counting it, so even a count of 0 examines one: a
    // match can start at to itself.
    count = to - buffer_read;
    look(n_chars_until_match, buffer_read, true);
    if (!matched) break;
    const int q = buffer_read - 1;
    if (text[1] == '\0' || buffer_begins_with(buffer_read, text + 1)) {
      result = q;
      break;
    }
  }
  callback_compare = nullptr;
  buffer_read = saved_read;
  return result;
}

}  // namespace trailmarker
