// footer/smart_mode.h - removing old quoted copies of a footer, found by
// their markers in the decoded text, with the padding around them.
#pragma once

#include "footer/text_section.h"

namespace trailmarker {

// remove_old_footers - remove every marked old footer still buffered before
// buffer_read; the text before each goes through the encoder.  True when at
// least one was removed: its replacement text is then still to be written.
bool remove_old_footers(const char* prefix, const char* suffix, const char* replacement,
                        const const_null_string* padding, const const_null_string* guts,
                        const const_null_string* pairs);
// pad - widen the range prefix_pos..suffix_pos over padding and tag pairs
void pad(const const_null_string* padding, const const_null_string* guts,
         const const_null_string* pairs, int* prefix_pos, int* suffix_pos);

}  // namespace trailmarker
