// mime/header_block.cpp - reading and saving header blocks.
#include <sysexits.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mime/mime_reader.h"

namespace trailmarker {

mime_reader::~mime_reader() { free_saved_mime_headers(); }

// copy_buffered - a new NUL-terminated copy of positions start to end
char* mime_reader::copy_buffered(int start, int end) {
  const auto n = static_cast<std::size_t>(end - start);
  char* copy = static_cast<char*>(alloc_or_exit(n + 1));
  callback_save = copy;
  count = end - start;
  look(saving_n_chars, start, false);
  callback_save = nullptr;
  copy[n] = '\0';
  return copy;
}

// keep_cleaned - a second copy of a saved header, cleaned, as one of the
// three analysed headers
static void keep_cleaned(char*& header, char*& body, const char* saved, std::size_t n) {
  std::free(header);
  header = static_cast<char*>(alloc_or_exit(n + 1));
  std::memcpy(header, saved, n + 1);
  body = remove_comments(header, true);
}

// save_header - the header just completed, from start to end
// Only the headers kept are copied, after their names are looked at in the
// buffer, and only up to a bound: a header of any length costs no memory of
// its own.
void mime_reader::save_header(int start, int end) {
  const auto n = static_cast<std::size_t>(end - start);
  const bool version = buffer_heads_case_insensitively(start, "MIME-Version:");
  if (!version && !buffer_heads_case_insensitively(start, "Content-")) return;
  if (!version && mime_headers_count >= max_mime_headers) {
    warning(msg::too_many_mime_headers);
    mime_bad = true;
    return;
  }
  if (n > max_mime_header_length) {
    warning(msg::mime_header_too_long);
    mime_bad = true;
    return;
  }
  char* text = copy_buffered(start, end);
  if (version) {
    std::free(version_header);
    version_header_start = start;
    version_header_end = end;
    version_header = text;
    version_header_body = remove_comments(version_header, true);
    if (!case_insensitively_heads("1.0", version_header_body)) mime_bad = true;
    return;
  }
  const int i = mime_headers_count;
  mime_header_starts[i] = start;
  mime_header_ends[i] = end;
  saved_mime_headers[i] = text;
  saved_mime_header_lengths[i] = n;
  if (case_insensitively_heads("Content-Type:", text)) {
    keep_cleaned(type_header, type_header_body, text, n);
    type_header_index = i;
  } else if (case_insensitively_heads("Content-Transfer-Encoding:", text)) {
    keep_cleaned(transfer_header, transfer_header_body, text, n);
    transfer_header_index = i;
  } else if (case_insensitively_heads("Content-Disposition:", text)) {
    keep_cleaned(disposition_header, disposition_header_body, text, n);
  }
  ++mime_headers_count;
}

// kept_name - whether a header line (its bytes before the LF, n of them,
// followed by the LF) begins with a name save_header keeps; the LF ends the
// comparison at the latest
static bool kept_name(const unsigned char* line, int n) {
  if (n == 0) return false;
  const char* text = reinterpret_cast<const char*>(line);
  switch (line[0] | 0x20) {
    case 'm': return case_insensitively_heads("MIME-Version:", text);
    case 'c': return case_insensitively_heads("Content-", text);
    default: return false;
  }
}

// take_header_lines - the walk's steps for the lines whole in the input's
// read-ahead that fill_line would store at once, with nothing unread, while
// each is a continuation line or a header line whose name is not kept:
// stored as fill_line stores them, the header collected before each header
// line saved, the mark and the read position moved on, and the last
// character, the one taken and the comparison's outcome left as the walk's
// look at the line's first byte and its empty-line check leave them.  An
// empty line, one beginning with a CR, a kept header, a line not whole in
// the read-ahead and one that needs room made are left to the walk.  Where
// the header collected was taken here, its name is known not to be kept
// and it is held in memory, so saving it would only compare.
void mime_reader::take_header_lines() {
  if (buffer_read != buffer_filled) return;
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
    if (!continuation && kept_name(line, n)) break;
    const int start = buffer_filled;
    store_line(line, n);
    taken += static_cast<std::size_t>(n) + 1;
    if (!continuation) {
      if (buffer_mark < start && !unkept) save_header(buffer_mark, start);
      unkept = true;
      buffer_mark = start;
      buffer_marked = true;
      matched = false;
      callback_compare = nullptr;
    }
    buffer_read = buffer_filled;
    buffer_char = taken_char = line[0];
  }
  if (taken == 0) return;
  consume_input(taken);
  after_cr = true;
}

void mime_reader::read_and_save_mime_headers() {
  mime_bad = false;
  empty_line_entry = -1;
  buffer_mark = buffer_read;
  buffer_marked = true;
  for (;;) {
    take_header_lines();
    after_cr = false;
    fill_line(when_full_t::shunt);
    const bool ended = buffer_read == buffer_filled;
    if (ended) {
      // An input of nothing at all is the walk's to report.
      resort_to_warning(buffer_filled > 0, msg::unexpected_end_of_input);
    } else {
      look(one_char, buffer_read, false);
      if (taken_char == ' ' || taken_char == '\t') {
        read_buffer();  // a continuation line of the header being collected
        continue;
      }
    }
    if (buffer_mark < buffer_read) save_header(buffer_mark, buffer_read);
    buffer_mark = buffer_read;
    buffer_marked = true;
    if (ended) return;
    read_buffer();
    if (buffer_begins_with(buffer_mark, "\r\n")) {
      empty_line_entry = replacements_count;
      add_replacement(buffer_read - 2, buffer_read, nullptr);
      return;
    }
  }
}

bool delimiting(char c, bool ext) {
  switch (c) {
    case ' ':
    case '\t':
    case '"':
    case ',':
    case ':':
    case ';':
    case '<':
    case '>':
    case '@':
    case '[':
    case '\\':
    case ']': return true;
    case '.':
    case '/':
    case '=':
    case '?': return ext;
    default: return false;
  }
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

char* remove_comments(char* header, bool ext) {
  char* value = std::strchr(header, ':');
  if (value == nullptr) return header + std::strlen(header);
  ++value;
  if (blank(*value)) ++value;
  const char* r = value;
  char* w = value;  // w[-1] is the last written character (the colon or blank at first)
  while (*r != '\0') {
    const char c = *r;
    if (c == '\r' && r[1] == '\n') {
      r += 2;
      continue;
    }
    if (blank(c)) {
      if (!delimiting(w[-1], ext)) *w++ = c;
      ++r;
      continue;
    }
    if (delimiting(c, ext) && blank(w[-1]) && w != value) --w;
    if (c == '(') {
      int depth = 1;
      ++r;
      while (*r != '\0' && depth > 0) {
        if (*r == '\\') {
          ++r;
          if (*r != '\0') ++r;
          continue;
        }
        if (*r == '(') ++depth;
        if (*r == ')') --depth;
        ++r;
      }
      if (!delimiting(*r, ext) && !delimiting(w[-1], ext)) *w++ = ' ';
      continue;
    }
    if (c == '"' || c == '[') {
      const char close = c == '"' ? '"' : ']';
      *w++ = *r++;
      char* const quoted = w;
      while (*r != '\0' && *r != close) {
        if (*r == '\\') {
          *w++ = *r++;
          if (*r != '\0') *w++ = *r++;
        } else if (*r == '\b') {
          if (w > quoted) --w;  // a backspace takes back, never the opening quote
          ++r;
        } else if (*r == '\r' && r[1] == '\n') {
          r += 2;
        } else {
          *w++ = *r++;
        }
      }
      if (*r == close) *w++ = *r++;
      continue;
    }
    *w++ = *r++;
  }
  if (w > value && w[-1] == ' ') --w;
  *w = '\0';
  return value;
}

// remove_range - delete start..end when echoing, or turn a pending entry for
// the same range into a deletion
void mime_reader::remove_range(int start, int end) {
  for (int i = 0; i < replacements_count; ++i) {
    if (replacement_starts[i] == start && replacement_ends[i] == end) {
      replacement_strings[i] = nullptr;
      return;
    }
  }
  add_replacement(start, end, nullptr);
}

void mime_reader::remove_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i)
    remove_range(mime_header_starts[i], mime_header_ends[i]);
  if (version_header != nullptr) remove_range(version_header_start, version_header_end);
  if (inserted_headers != nullptr) replacement_strings[empty_line_entry] = nullptr;
}

void mime_reader::output_saved_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i) {
    resort_to_errno(putmem(saved_mime_headers[i], saved_mime_header_lengths[i]) == EOF,
                    msg::error_echoing_string, EX_IOERR);
  }
  if (inserted_headers != nullptr) {
    resort_to_errno(putstr(inserted_headers) == EOF, msg::error_echoing_string, EX_IOERR);
  }
}

// new_text - a NUL-ended copy of text, to be freed with free
static char* new_text(std::string_view text) {
  char* copy = static_cast<char*>(alloc_or_exit(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void mime_reader::replace_saved_header(int i, std::string_view text) {
  char* header = new_text(text);
  std::free(saved_mime_headers[i]);
  saved_mime_headers[i] = header;
  saved_mime_header_lengths[i] = text.size();
  add_replacement(mime_header_starts[i], mime_header_ends[i], header);
}

bool mime_reader::insert_headers(std::string_view text) {
  if (empty_line_entry < 0) return false;
  std::free(inserted_headers);
  inserted_headers = new_text(text);
  replacement_strings[empty_line_entry] = inserted_headers;
  return true;
}

void mime_reader::free_saved_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i) {
    std::free(saved_mime_headers[i]);
    saved_mime_headers[i] = nullptr;
  }
  mime_headers_count = 0;
  for (char** h :
       {&version_header, &type_header, &transfer_header, &disposition_header, &inserted_headers}) {
    std::free(*h);
    *h = nullptr;
  }
  version_header_body = type_header_body = transfer_header_body = disposition_header_body = nullptr;
  empty_line_entry = -1;
}

}  // namespace trailmarker
