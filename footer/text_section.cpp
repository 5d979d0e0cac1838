// footer/text_section.cpp - placing a footer inside a text section.
#include "footer/text_section.h"

#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "buffer/marked_output.h"
#include "buffer/scanning.h"
#include "buffer/store.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/command_line.h"
#include "driver/diagnostics.h"
#include "footer/smart_mode.h"
#include "mime/boundaries.h"
#include "mime/content_type.h"

namespace trailmarker {

void mark_tail(const const_null_string* padding) {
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

void encode_footer(const char* footer) {
  for (; *footer != '\0'; ++footer) {
    if (*footer == '\n') encodechar('\r');
    encodechar(static_cast<unsigned char>(*footer));
  }
}

void process_text_section(bool add_footer, const char* footer, const char* prefix,
                          const char* suffix, const char* replacement,
                          const const_null_string* tails, const const_null_string* padding,
                          const const_null_string* guts, const const_null_string* pairs,
                          const char* boundary) {
  resort_to_exit(buffer_filled > 0, msg::unexpected_data_in_buffer, EX_SOFTWARE);
  set_decoding_type();
  encoding = decoding;
  decode_and_read_to_boundary_encoding_when_full(boundary);

  bool removed_footers = false;
  if (footer != nullptr && smart_footer) {
    removed_footers = remove_old_footers(prefix, suffix, replacement, padding, guts, pairs);
  }

  const bool before_delimiter = *boundary != '\0';
  const bool boundary_newline = before_delimiter && decoding != encoding_t::base64 &&
                                buffer_read >= 2 && buffer_begins_with(buffer_read - 2, "\r\n");

  const bool placing = add_footer && footer != nullptr;
  if (placing) {
    mark_tail(tails);
    // With the mark at 0 the new footer stands where the last old one was.
    if (removed_footers && buffer_mark != 0) encode_string(replacement);
  } else if (removed_footers) {
    encode_string(replacement);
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
  if (before_delimiter) {
    resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
  }
}

}  // namespace trailmarker
