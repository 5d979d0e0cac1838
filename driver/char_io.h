// driver/char_io.h - the only reader of the message and the only writers of
// the result.
//
// get() turns every input LF into CR LF; put() drops every CR, so inside the
// program each line ends in CR LF while input and output use bare LF.  The
// streams are a seam: tests point them at memory.
#pragma once

#include <cstdio>

namespace trailmarker {

extern std::FILE* input_stream;   // default stdin
extern std::FILE* output_stream;  // default stdout

// get - the next input character 0..255 with LF seen as CR LF, or EOF
int get();
// input_window - the bytes the input stream has read ahead and get has not
// yet handed out (none while the LF of a CR LF is still due); reads nothing
std::size_t input_window(const unsigned char** bytes);
// consume_input - take n bytes of the window; the taker stores each LF
// among them as CR LF, as get hands it out
void consume_input(std::size_t n);
// output_window - room the output stream's buffer has for bytes written
// straight into it (none where its buffering is not known); commit_output
// makes n bytes of it written.  Neither flushes, so a write through the
// window fails nowhere put would not.
std::size_t output_window(char** bytes);
// commit_output - n bytes of the window are written; none may be a CR
void commit_output(std::size_t n);
// put - write c unless it is CR or EOF; the byte written, or EOF on failure
int put(int c);
// putstr - put each byte of s; EOF at the first failed write, else 0
int putstr(const char* s);
// putmem - put n bytes of s (NULs included); EOF at the first failure, else 0
int putmem(const char* s, std::size_t n);

// at_line_start - whether the output so far is empty or ends in a line end
bool at_line_start();
// start_own_line - write a line end unless the output stands at a line start
// ("error echoing string", 74, when that fails)
void start_own_line();

// flush_output_or_exit - flush the output stream; "error echoing", 74, on failure
void flush_output_or_exit();

// reset_char_io - forget the LF state and the last byte written (tests)
void reset_char_io();

}  // namespace trailmarker
