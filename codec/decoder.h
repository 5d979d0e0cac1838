// codec/decoder.h - removing a text section's transfer encoding in the
// buffer, line by line, as the decoding walk reads it.
//
// decodechar turns one input character into up to three output characters
// and may take back white space it delivered before (quoted-printable
// trailing blanks).  decode_lookahead rewrites the unread part of the buffer
// in place; decoding_until_eol, a fill callback, rewrites each byte as it is
// stored.
#pragma once

#include "codec/encoder.h"

namespace trailmarker {

struct decode_t {
  int r;           // characters already delivered to take back
  int c1, c2, c3;  // up to three to deliver, -1 for none
};

extern encoding_t decoding;
extern unsigned char decoding_buffer[4];
extern int decoding_filled;
extern int decoding_white;

decode_t decodechar(int c);
// decode_hex - 0..15 for a hex digit of either case, else -1
int decode_hex(int c);
// decode_64 - the base64 value of c, else -1 ("=" included)
int decode_64(int c);
void decode_lookahead();
bool decoding_until_eol();
void finish_decoding();

}  // namespace trailmarker
