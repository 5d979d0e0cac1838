// codec/decoder.cpp - the decoder a byte at a time: the quoted-printable
// and base64 state machines behind decodechar, which every other way of
// decoding falls back on for what needs a decision, and whose results they
// match.  The bulk run over the buffer's ring is in codec/decode_run.cpp,
// the lines decoded as they are read ahead in codec/decode_lines.cpp and
// their AVX-512 steps in codec/decode_wide.cpp.
#include "codec/decoder.h"

#include <sysexits.h>

#include <cstdio>

#include "codec/decoder_private.h"

namespace trailmarker {

int decode_hex(int c) { return c >= 0 && c <= 255 ? hex_values[static_cast<unsigned>(c)] : -1; }

int decode_64(int c) { return b64_value(c); }

decode_t decoder::decode_qp(int c) {
  decode_t d{0, EOF, EOF, EOF};
  switch (decoding_filled) {
    case 0:
      if (c == qp_escape) {
        decoding_white = 0;
        decoding_filled = 1;
        return d;
      }
      if (qp_blank(c)) {
        ++decoding_white;
      } else if (c == '\r' || c == EOF) {
        d.r = decoding_white;
        decoding_white = 0;
      } else {
        decoding_white = 0;
      }
      d.c1 = c;
      return d;
    case 1:
      if (c == '\r' || decode_hex(c) >= 0) {
        decoding_buffer[1] = static_cast<unsigned char>(c);
        decoding_filled = 2;
        return d;
      }
      decoding_filled = 0;
      d.c1 = qp_escape;
      d.c2 = c;  // a second "=" starts no new escape
      return d;
    case 2: {
      decoding_filled = 0;
      const int kept = decoding_buffer[1];
      if (kept == '\r') {
        if (c == '\n') return d;  // soft line break
        d.c1 = qp_escape;
        d.c2 = '\r';
        d.c3 = c;
        return d;
      }
      if (decode_hex(c) >= 0) {
        d.c1 = 16 * decode_hex(kept) + decode_hex(c);
      } else {
        d.c1 = qp_escape;
        d.c2 = kept;
        d.c3 = c;
      }
      return d;
    }
    default: warning(msg::decoding_buffer_too_full); return d;
  }
}

decode_t decoder::decode_b64(int c) {
  decode_t d{0, EOF, EOF, EOF};
  if (decode_64(c) >= 0) {
    decoding_buffer[decoding_filled++] = static_cast<unsigned char>(c);
    if (decoding_filled < 4) return d;
  } else if (c != base64_pad && c != EOF) {
    return d;  // outside the alphabet: skipped
  }
  // A whole group, or what "=" or the end of the text leaves of one: two
  // characters make a byte, three make two, one makes none.
  const int n = decoding_filled;
  decoding_filled = 0;
  if (n == 1 && !decoding_dropped) {
    decoding_dropped = true;
    warning(msg::base64_character_dropped);
  }
  if (n < 2) return d;
  const int x1 = decode_64(decoding_buffer[0]), x2 = decode_64(decoding_buffer[1]);
  d.c1 = (x1 << 2 | x2 >> 4) & 0xFF;
  if (n < 3) return d;
  const int x3 = decode_64(decoding_buffer[2]);
  d.c2 = (x2 << 4 | x3 >> 2) & 0xFF;
  if (n < 4) return d;
  d.c3 = (x3 << 6 | decode_64(decoding_buffer[3])) & 0xFF;
  return d;
}

decode_t decoder::decodechar(int c) {
  switch (decoding) {
    case encoding_t::unencoded: return decode_t{0, c, EOF, EOF};
    case encoding_t::quoted_printable: return decode_qp(c);
    case encoding_t::base64: return decode_b64(c);
  }
  resort_to_exit(true, msg::unknown_encoding, EX_SOFTWARE);
  return decode_t{0, EOF, EOF, EOF};
}

}  // namespace trailmarker
