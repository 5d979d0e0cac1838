// footer/text_section.cpp - placing a footer inside a text section.
#include "footer/text_section.h"

#include <sysexits.h>

#include <cstdio>
#include <cstring>

namespace trailmarker {

void text_section::mark_tail(const const_null_string* padding) {
  int mark = buf_.read_position();
  buf_.set_mark(mark);
  bool something_changed;
  do {
    something_changed = false;
    for (const const_null_string* test = padding; *test != nullptr; ++test) {
      const int l = static_cast<int>(std::strlen(*test));
      while (mark - l >= 0 && buf_.buffer_begins_with(mark - l, *test)) {
        mark -= l;
        buf_.set_mark(mark);
        something_changed = true;
      }
    }
  } while (something_changed);
}

void text_section::encode_footer(const char* footer, bool bare_lf) {
  for (; *footer != '\0'; ++footer) {
    if (*footer == '\n' && !bare_lf) enc_.encode_verbatim('\r');
    enc_.encode_verbatim(static_cast<unsigned char>(*footer));
  }
}

void text_section::encode_text_line_ends(const char* text, bool bare_lf) {
  for (; *text != '\0'; ++text) {
    if (*text != '\r' || !bare_lf) enc_.encodechar(static_cast<unsigned char>(*text));
  }
}

// The text of other sections is held with CR LF line ends whatever the
// input's were; base64 text keeps its own, and its last line end held
// before the read position tells them (CR LF when there is none).
bool text_section::text_ends_lines_in_lf(encoding_t decoding) {
  if (decoding != encoding_t::base64) return false;
  for (int p = buf_.read_position() - 1; p >= buf_.on_disk(); --p) {
    if (buf_.buffer_begins_with(p, "\n")) return p == 0 || !buf_.buffer_begins_with(p - 1, "\r");
  }
  return false;
}

bool text_section::process_text_section(part_plan plan, bool add_footer, const char* footer,
                                        const text_kind& kind, const std::string& boundary) {
  resort_to_exit(buf_.filled() > 0, msg::unexpected_data_in_buffer, EX_SOFTWARE);
  const encoding_t decoding = headers_.transfer_encoding();
  dec_.start(decoding);
  enc_.set_encoding(plan.quoted_printable ? encoding_t::quoted_printable : decoding);
  if (plan.relabelled) enc_.set_transcoding(plan.text.get());
  start_quote_search(add_footer ? footer : nullptr, kind.quote_tag != nullptr, decoding);
  buf_.walk_to_line(
      walk_t::decode, boundary.c_str(),
      quote_.armed ? front_watch{&text_section::before_leaving, this} : front_watch{});
  if (quote_.armed) settle_quote(buf_.read_position(), true);
  // What is written into the text takes the text's own line ends, as they
  // are before old footers (and the text before them) leave the buffer.
  const bool bare_lf = footer != nullptr && text_ends_lines_in_lf(decoding);
  const char* const line_end = bare_lf ? "\n" : "\r\n";
  const int line_end_length = bare_lf ? 1 : 2;

  const char* separator = nullptr;  // to stand where the last old footer was
  if (footer != nullptr && smart_) {
    separator = remove_old_footers(kind, bare_lf);
  }
  const bool old_footers_removed = separator != nullptr;

  const int read = buf_.read_position();
  const bool before_delimiter = !boundary.empty();
  const bool boundary_newline = before_delimiter && decoding != encoding_t::base64 && read >= 2 &&
                                buf_.buffer_begins_with(read - 2, "\r\n");

  const bool placing = add_footer && footer != nullptr && !quote_.placed;
  if (placing) {
    mark_tail(kind.tails);
    // With the mark at 0 the new footer stands where the last old one was.
    if (separator != nullptr && buf_.mark_position() != 0) {
      encode_text_line_ends(separator, bare_lf);
    }
  } else if (separator != nullptr) {
    encode_text_line_ends(separator, bare_lf);
  }

  if (placing) {
    const int mark = buf_.mark_position();
    bool removed_newline = false;
    if (mark < read - line_end_length || (mark == read - line_end_length && !boundary_newline)) {
      removed_newline = buf_.buffer_begins_with(mark, line_end);
    }
    buf_.encode_to_mark();
    enc_.encode_string(line_end);
    encode_footer(footer, bare_lf);
    if (!removed_newline) enc_.encode_string(line_end);
  }

  if (boundary_newline) {
    if (buf_.replacements() >= max_replacements) {
      log_.warning(msg::too_many_replacements);
    } else {
      buf_.add_replacement(buf_.read_position() - 2, buf_.read_position(), nullptr);
    }
  }
  buf_.encode_lookbehind();
  enc_.finish_encoding();
  if (enc_.is_transcoding()) {
    log_.resort_to_warning(plan.text->replaced() > 0, msg::text_not_in_charset);
    enc_.end_transcoding();
  }
  if (before_delimiter) {
    resort_to_errno(out_.putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
  } else if (decoding == encoding_t::base64 && buf_.last_input() == '\n') {
    out_.start_own_line();  // base64 text that ended in a line end still does
  }
  return old_footers_removed;
}

}  // namespace trailmarker
