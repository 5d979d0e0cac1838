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

void footer_writer::encode_footer(const char* footer) {
  for (; *footer != '\0'; ++footer) {
    if (*footer == '\n') encode_verbatim('\r');
    encode_verbatim(static_cast<unsigned char>(*footer));
  }
}

void footer_writer::process_text_section(bool add_footer, const char* footer, const text_kind& kind,
                                         const char* boundary) {
  resort_to_exit(buffer_filled > 0, msg::unexpected_data_in_buffer, EX_SOFTWARE);
  set_decoding_type();
  encoding = plan.quoted_printable ? encoding_t::quoted_printable : decoding;
  if (plan.relabelled) transcoding = part_text_.get();
  decode_and_read_to_boundary_encoding_when_full(boundary);

  const char* separator = nullptr;  // to stand where the last old footer was
  if (footer != nullptr && smart_footer) {
    separator = remove_old_footers(kind);
  }

  const bool before_delimiter = *boundary != '\0';
  const bool boundary_newline = before_delimiter && decoding != encoding_t::base64 &&
                                buffer_read >= 2 && buffer_begins_with(buffer_read - 2, "\r\n");

  const bool placing = add_footer && footer != nullptr;
  if (placing) {
    mark_tail(kind.tails);
    // With the mark at 0 the new footer stands where the last old one was.
    if (separator != nullptr && buffer_mark != 0) encode_string(separator);
  } else if (separator != nullptr) {
    encode_string(separator);
  }

  if (placing) {
    bool removed_newline = false;
    if (buffer_mark < buffer_read - 2 || (buffer_mark == buffer_read - 2 && !boundary_newline)) {
      removed_newline = buffer_begins_with(buffer_mark, "\r\n");
    }
    encode_to_mark();
    encodechar('\r');
    encodechar('\n');
    encode_footer(footer);
    if (!removed_newline) {
      encodechar('\r');
      encodechar('\n');
    }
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
  }
}

}  // namespace trailmarker
