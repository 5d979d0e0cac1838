// footer/text_section.h - one plain or HTML text section: decoded, old
// footers removed in smart mode, the footer placed before the trailing
// matter, and the whole written again in its own transfer encoding.
#pragma once

namespace trailmarker {

using const_null_string = const char*;

// process_text_section - the body of a text section up to the next line
// beginning with boundary (or the end of input); the buffer must be empty
void process_text_section(bool add_footer, const char* footer, const char* prefix,
                          const char* suffix, const char* replacement,
                          const const_null_string* tails, const const_null_string* padding,
                          const const_null_string* guts, const const_null_string* pairs,
                          const char* boundary);
// mark_tail - the mark at the start of the trailing matter ending at buffer_read
void mark_tail(const const_null_string* padding);
// encode_footer - the footer through the encoder, each LF as CR LF
void encode_footer(const char* footer);

}  // namespace trailmarker
