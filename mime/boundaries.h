// mime/boundaries.h - walking a body line by line to the next delimiter
// line; reading, testing and writing delimiter lines.
//
// A line is a delimiter line for a boundary text when it begins with it,
// byte for byte; an empty boundary text matches no line.  Before each line
// line_room bytes of memory are made free, so every line of up to 1000
// bytes (the longest line mail may carry, its CR LF included) is examined;
// longer lines are streamed unexamined through the walk's when_full policy.
#pragma once

#include "buffer/store.h"

namespace trailmarker {

inline constexpr int line_room = 1008;
inline constexpr int line_start_limit = mem_buffer_size - line_room;  // most held before a line

// read_boundary - a new copy of the delimiter line at the read position,
// without its CR LF and trailing blanks; the read position moves past it
void read_boundary(char** boundary);
bool process_one_line_checking_boundary(callback_t n_chars, function_t process,
                                        callback_t processing, when_full_t when_full,
                                        const char* boundary);
void echo_to_boundary(const char* boundary);
void skip_to_boundary(const char* boundary);
void decode_and_read_to_boundary_encoding_when_full(const char* boundary);
// at_final_boundary - whether the line at the read position is the final
// delimiter line for boundary (which has two spare bytes), or nothing is left
bool at_final_boundary(char* boundary);
void output_boundary(const char* boundary);
void output_final_boundary(const char* boundary);

}  // namespace trailmarker
