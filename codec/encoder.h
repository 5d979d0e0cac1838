// codec/encoder.h - the character-at-a-time transfer encoder; writes only
// through put and putstr.
//
// Quoted-printable lines hold at most 74 characters, the "=" of a soft line
// break included; a space, tab or CR is held back until the next character
// shows whether it ends a line.  Base64 lines hold 72 characters.  The end
// marker -1 flushes what is held and starts a fresh line count.
#pragma once

#include <cstddef>

namespace trailmarker {

enum class encoding_t : int { unencoded = 0, quoted_printable = 1, base64 = 2 };

inline constexpr int qp_soft_break_after = 67;   // more echoed than this: "=\r\n" first
inline constexpr int qp_blank_break_after = 54;  // a blank past this is followed by "=\r\n"
inline constexpr int base64_line_after = 71;     // a group past this ends the line

extern encoding_t encoding;  // set at the start of each encoded text
extern unsigned char encoding_buffer[4];
extern int encoding_filled;
extern int encoding_echoed;

// encodechar - encode c (0..255), or flush with -1
void encodechar(int c);
// encode_span - encodechar for each of n bytes: the same output through the
// same writes, the common bytes copied straight into the output buffer
void encode_span(const unsigned char* s, std::size_t n);
// encode_string - encodechar for each byte of s
void encode_string(const char* s);
// finish_encoding - encodechar(-1)
void finish_encoding();
// encode_hex_byte - write the low eight bits of h as two upper-case hex digits
void encode_hex_byte(unsigned int h);
// encode_64 - write the base64 character for b (0..63)
void encode_64(unsigned int b);

}  // namespace trailmarker
