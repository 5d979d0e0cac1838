// mime/header_block.cpp - reading and saving header blocks.
#include "mime/header_block.h"

#include <sysexits.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace trailmarker {

// keep_cleaned - a second copy of a saved header, cleaned, as one of the
// analysed headers
void header_block::keep_cleaned(cleaned_header& h, std::string_view saved) {
  h.present = true;
  h.text.assign(saved);
  h.body = remove_comments(h.text.data(), true);
}

// save_header - the header just completed, from start to end
// Only the headers kept are copied, after their names are looked at in the
// buffer, and only up to a bound: a header of any length costs no memory of
// its own.
void header_block::save_header(int start, int end) {
  const auto n = static_cast<std::size_t>(end - start);
  if (buf_.buffer_heads_case_insensitively(start, "From:")) {
    save_from(start, end);
    return;
  }
  const bool version = buf_.buffer_heads_case_insensitively(start, "MIME-Version:");
  if (!version && !buf_.buffer_heads_case_insensitively(start, "Content-")) return;
  if (!version && mime_headers_count >= max_mime_headers) {
    log_.warning(msg::too_many_mime_headers);
    mime_bad = true;
    return;
  }
  if (n > max_mime_header_length) {
    log_.warning(msg::mime_header_too_long);
    mime_bad = true;
    return;
  }
  std::string text(n, '\0');
  buf_.copy_range(start, end, text.data());
  if (version) {
    version_header_start = start;
    version_header_end = end;
    version_.present = true;
    version_.text = std::move(text);
    version_.body = remove_comments(version_.text.data(), true);
    if (!case_insensitively_heads("1.0", version_.body)) mime_bad = true;
    return;
  }
  const int i = mime_headers_count;
  mime_header_starts[i] = start;
  mime_header_ends[i] = end;
  saved_[i] = std::move(text);
  const char* saved = saved_[i].c_str();
  if (case_insensitively_heads("Content-Type:", saved)) {
    keep_cleaned(type_, saved_[i]);
    type_index_ = i;
  } else if (case_insensitively_heads("Content-Transfer-Encoding:", saved)) {
    keep_cleaned(transfer_, saved_[i]);
    transfer_index_ = i;
  } else if (case_insensitively_heads("Content-Disposition:", saved)) {
    keep_cleaned(disposition_, saved_[i]);
  }
  ++mime_headers_count;
}

// save_from - the block's first From: header, for the footer's fields; one
// too long to be a sender's is not kept
void header_block::save_from(int start, int end) {
  const auto n = static_cast<std::size_t>(end - start);
  if (from_saved_ || n > max_mime_header_length) return;
  from_saved_ = true;
  from_.resize(n);
  buf_.copy_range(start, end, from_.data());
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
    case 'f': return case_insensitively_heads("From:", text);
    default: return false;
  }
}

void header_block::read_and_save_mime_headers() {
  mime_bad = false;
  empty_line_entry = -1;
  buf_.set_mark(buf_.read_position());
  for (;;) {
    const stream_buffer::header_lines taken = buf_.take_header_lines(kept_name);
    if (taken.end >= 0) save_header(taken.start, taken.end);
    const bool ended = !buf_.fill_header_line();
    if (ended) {
      // An input of nothing at all is the walk's to report.
      log_.resort_to_warning(buf_.filled() > 0, msg::unexpected_end_of_input);
    } else {
      const int c = buf_.char_at_read();
      if (c == ' ' || c == '\t') {
        buf_.read_buffer();  // a continuation line of the header being collected
        continue;
      }
    }
    if (buf_.mark_position() < buf_.read_position()) {
      save_header(buf_.mark_position(), buf_.read_position());
    }
    buf_.set_mark(buf_.read_position());
    if (ended) return;
    buf_.read_buffer();
    if (buf_.buffer_begins_with(buf_.mark_position(), "\r\n")) {
      empty_line_entry =
          buf_.add_replacement(buf_.read_position() - 2, buf_.read_position(), nullptr);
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

void header_block::remove_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i) {
    buf_.remove_range(mime_header_starts[i], mime_header_ends[i]);
  }
  if (version_.present) buf_.remove_range(version_header_start, version_header_end);
  if (inserted_) buf_.set_replacement_text(empty_line_entry, nullptr);
}

void header_block::output_saved_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i) {
    resort_to_errno(out_.putmem(saved_[i].data(), saved_[i].size()) == EOF,
                    msg::error_echoing_string, EX_IOERR);
  }
  if (inserted_) {
    resort_to_errno(out_.putstr(inserted_headers.c_str()) == EOF, msg::error_echoing_string,
                    EX_IOERR);
  }
}

void header_block::replace_saved_header(int i, std::string_view text) {
  saved_[i].assign(text);
  buf_.add_replacement(mime_header_starts[i], mime_header_ends[i], saved_[i].c_str());
}

bool header_block::insert_headers(std::string_view text) {
  if (empty_line_entry < 0) return false;
  inserted_headers.assign(text);
  inserted_ = true;
  buf_.set_replacement_text(empty_line_entry, inserted_headers.c_str());
  return true;
}

void header_block::free_saved_mime_headers() {
  for (int i = 0; i < mime_headers_count; ++i) saved_[i].clear();
  mime_headers_count = 0;
  for (cleaned_header* h : {&version_, &type_, &transfer_, &disposition_}) *h = cleaned_header{};
  inserted_headers.clear();
  inserted_ = false;
  empty_line_entry = -1;
  from_.clear();
  from_saved_ = false;
}

}  // namespace trailmarker
