// footer/text_section.cpp - placing a footer inside a text section.
#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "footer/footer_writer.h"

namespace trailmarker {

void footer_writer::mark_tail(const const_null_string* padding) {
  buffer_mark = buffer_read;
  buffer_marked = true;
  bool something_changed;
  do {
    something_changed = false;
    for (const const_null_string* test = padding; *test != nullptr; ++test) {
      const int l = static_cast<int>(std::strlen(*test));
      while (buffer_mark - l >= 0 && buffer_begins_with(buffer_mark - l, *test)) {
        buffer_mark -= l;
        something_changed = true;
      }
    }
  } while (something_changed);
}

void footer_writer::encode_footer(const char* footer, bool bare_lf) {
  for (; *footer != '\0'; ++footer) {
    if (*footer == '\n' && !bare_lf) encode_verbatim('\r');
    encode_verbatim(static_cast<unsigned char>(*footer));
  }
}

void footer_writer::encode_text_line_ends(const char* text, bool bare_lf) {
  for (; *text != '\0'; ++text) {
    if (*text != '\r' || !bare_lf) encodechar(static_cast<unsigned char>(*text));
  }
}

// The text of other sections is held with CR LF line ends whatever the
// input's were; base64 text keeps its own, and its last line end held
// before buffer_read tells them (CR LF when there is none).
bool footer_writer::text_ends_lines_in_lf() {
  if (decoding != encoding_t::base64) return false;
  for (int p = buffer_read - 1; p >= disk_buffer_filled; --p) {
    if (buffer_begins_with(p, "\n")) return p == 0 || !buffer_begins_with(p - 1, "\r");
  }
  return false;
}

void footer_writer::process_text_section(bool add_footer, const char* footer, const text_kind& kind,
                                         const char* boundary) {
  resort_to_exit(buffer_filled > 0, msg::unexpected_data_in_buffer, EX_SOFTWARE);
  set_decoding_type();
  encoding = plan.quoted_printable ? encoding_t::quoted_printable : decoding;
  if (plan.relabelled) transcoding = part_text_.get();
  decode_and_read_to_boundary_encoding_when_full(boundary);
  // What is written into the text takes the text's own line ends, as they
  // are before old footers (and the text before them) leave the buffer.
  const bool bare_lf = footer != nullptr && text_ends_lines_in_lf();
  const char* const line_end = bare_lf ? "\n" : "\r\n";
  const int line_end_length = bare_lf ? 1 : 2;

  const char* separator = nullptr;  // to stand where the last old footer was
  if (footer != nullptr && smart_footer) {
    separator = remove_old_footers(kind, bare_lf);
  }
  old_footers_removed = separator != nullptr;

  const bool before_delimiter = *boundary != '\0';
  const bool boundary_newline = before_delimiter && decoding != encoding_t::base64 &&
                                buffer_read >= 2 && buffer_begins_with(buffer_read - 2, "\r\n");

  const bool placing = add_footer && footer != nullptr;
  if (placing) {
    mark_tail(kind.tails);
    // With the mark at 0 the new footer stands where the last old one was.
    if (separator != nullptr && buffer_mark != 0) encode_text_line_ends(separator, bare_lf);
  } else if (separator != nullptr) {
    encode_text_line_ends(separator, bare_lf);
  }

  if (placing) {
    bool removed_newline = false;
    if (buffer_mark < buffer_read - line_end_length ||
        (buffer_mark == buffer_read - line_end_length && !boundary_newline)) {
      removed_newline = buffer_begins_with(buffer_mark, line_end);
    }
    encode_to_mark();
    encode_string(line_end);
    encode_footer(footer, bare_lf);
    if (!removed_newline) encode_string(line_end);
  }

  if (boundary_newline) {
    if (replacements_count >= max_replacements) {
      warning(msg::too_many_replacements);
    } else {
      add_replacement(buffer_read - 2, buffer_read, nullptr);
    }
  }
  encode_lookbehind();
  finish_encoding();
  if (transcoding != nullptr) {
    resort_to_warning(part_text_->replaced() > 0, msg::text_not_in_charset);
    end_transcoding();
  }
  part_text_.reset();
  plan = part_plan{};
  if (before_delimiter) {
    resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
  } else if (decoding == encoding_t::base64 && last_input() == '\n') {
    start_own_line();  // base64 text that ended in a line end still does
  }
}

}  // namespace trailmarker
