// buffer/scanning.h - walks over the buffer with per-character callbacks.
//
// look walks forward from a position, lookback backward, empty removes from
// the front.  Each hands one character at a time to a parameterless callback
// through buffer_char; the callbacks talk to their callers only through the
// slots below.  A walk returns true exactly when its callback stopped it;
// look, empty and fill end with one call for -1, so every callback used with
// them accepts -1.
#pragma once

#include "buffer/store.h"

namespace trailmarker {

extern int buffer_char;               // the current character, or -1
extern char* callback_save;           // where saving callbacks store
extern const char* callback_compare;  // the rest of a pattern to match
extern int callback_match;            // the character a matching callback seeks
extern int callback_int;              // a counter, or the last character taken
extern bool callback_bool;            // previous was CR, or a comparison's outcome

bool look(callback_t callback, int from, bool read);
bool lookback(callback_t callback, int from, bool mark);
bool empty(callback_t callback);

bool one_char();
bool echoing_one_char();
bool encoding_one_char();
bool n_chars();
bool echoing_n_chars();
bool encoding_n_chars();
bool saving_n_chars();
bool n_chars_until_match();
bool until_match();
bool until_eol();
bool counting_until_eol();
bool saving_until_eol();
bool echoing_until_no_lookbehind();
bool encoding_until_no_lookbehind();
bool until_no_disk_buffer();
bool echoing_until_no_disk_buffer();
bool encoding_until_no_disk_buffer();
bool until_no_buffer();
bool until_start_marked();
bool echoing_until_start_marked();
bool encoding_until_start_marked();
bool comparing_head();
bool case_insensitively_comparing_head();

// buffer_begins_with - whether the buffered text at position p begins with s
// (a look with comparing_head; callback_bool is left with the answer)
bool buffer_begins_with(int p, const char* s);

}  // namespace trailmarker
