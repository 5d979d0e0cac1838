// footer/footer_writer.h - one plain or HTML text section: decoded, old
// footers removed in smart mode, the footer placed before the trailing
// matter, and the whole written again in its own transfer encoding.
//
// Old footers are found by their markers in the decoded text and removed
// with the padding around them.  Pairing of HTML tags is naive on purpose:
// the closing tag must follow the range directly and a ">" precede it; the
// tags between are not balanced.
#pragma once

#include "footer/tables.h"
#include "mime/mime_reader.h"

namespace trailmarker {

class footer_writer : public mime_reader {
 public:
  // The footers of the run, owned by its filter; null where none was given.
  const char* plain_footer = nullptr;
  const char* html_footer = nullptr;
  const char* mime_footer = nullptr;
  bool smart_footer = false;      // -s: footers carry markers, old ones are removed
  bool html_mime_footer = false;  // -H (true) or -P (false): the MIME footer's type

  // process_text_section - the body of a text section up to the next line
  // beginning with boundary (or the end of input); the buffer must be empty
  void process_text_section(bool add_footer, const char* footer, const text_kind& kind,
                            const char* boundary);
  // mark_tail - the mark at the start of the trailing matter ending at buffer_read
  void mark_tail(const const_null_string* padding);
  // encode_footer - the footer through the encoder, each LF as CR LF
  void encode_footer(const char* footer);
  // remove_old_footers - remove every marked old footer still buffered before
  // buffer_read, and every opening marker without a closing one that is all
  // that is left of an old footer at the end of a quote; the text before each
  // goes through the encoder.  True when at least one was removed: its
  // replacement text is then still to be written.
  bool remove_old_footers(const text_kind& kind);
  // pad - widen the range prefix_pos..suffix_pos over padding and tag pairs
  void pad(const const_null_string* padding, const const_null_string* guts,
           const const_null_string* pairs, int* prefix_pos, int* suffix_pos);

 private:
  void strip(const const_null_string* run, int& p, int& s);
  bool find_pairs(const const_null_string* pairs, int& p, int& s);
  bool ends_quote_block(char quote, int p, int e);
};

}  // namespace trailmarker
