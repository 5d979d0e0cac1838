// buffer/marked_output.h - writing the read part of the buffer with recorded
// ranges replaced, and searching the buffer for a string.
//
// A parser that decides, after reading past it, that a stretch of read text
// must not reach the output unchanged records a replacement: a range of
// buffer positions and the text written in its place (null: only removed).
// At most 20 wait at once; they are applied in order of their starts when
// the read part is written, and the positions stay valid only while nothing
// else removes bytes from the front.
#pragma once

namespace trailmarker {

inline constexpr int max_replacements = 20;

extern int replacement_starts[max_replacements];
extern int replacement_ends[max_replacements];
extern const char* replacement_strings[max_replacements];
extern int replacements_count;

// add_replacement - record a range; a full list ends the process (70)
void add_replacement(int start, int end, const char* text);

void make_replacements(bool (*one_char)(), bool (*start_marked)());
void echo_lookbehind();
void encode_lookbehind();
void encode_replacements();
void echo_buffer();
void skip_buffer();
void encode_to_mark();
// pos_of - the first occurrence of text starting at or after from and
// (mostly) before to, or -1
int pos_of(const char* text, int from, int to);

}  // namespace trailmarker
