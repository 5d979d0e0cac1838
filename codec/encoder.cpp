// codec/encoder.cpp - quoted-printable, base64 or no encoding on output.
#include "codec/encoder.h"

#include <sysexits.h>

#include <cstdio>

#include "driver/char_io.h"
#include "driver/diagnostics.h"

namespace trailmarker {

encoding_t encoding = encoding_t::unencoded;
unsigned char encoding_buffer[4] = {};
int encoding_filled = 0;
int encoding_echoed = 0;

inline constexpr char hex_digits[] = "0123456789ABCDEF";
inline constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// put_or_exit - write one encoded character
static void put_or_exit(int c) {
  resort_to_errno(put(c) == EOF, msg::error_encoding, EX_IOERR);
}

// putstr_or_exit - write a line break or soft line break
static void putstr_or_exit(const char* s) {
  resort_to_errno(putstr(s) == EOF, msg::error_encoding_string, EX_IOERR);
}

void encode_hex_byte(unsigned int h) {
  put_or_exit(hex_digits[(h >> 4) & 0xF]);
  put_or_exit(hex_digits[h & 0xF]);
}

void encode_64(unsigned int b) { put_or_exit(base64_alphabet[b & 63]); }

// encode_escaped - "=" and two hex digits
static void encode_escaped(int c) {
  put_or_exit('=');
  encode_hex_byte(static_cast<unsigned>(c));
  encoding_echoed += 3;
}

static void encode_qp(int c) {
  if (encoding_echoed > qp_soft_break_after) {
    putstr_or_exit("=\r\n");
    encoding_echoed = 0;
  }
  if (encoding_filled == 1) {
    encoding_filled = 0;
    const int h = encoding_buffer[0];
    if (h == '\r') {
      if (c == '\n') {
        putstr_or_exit("\r\n");
        encoding_echoed = 0;
        return;
      }
      encode_escaped('\r');  // a lone CR is always encoded
    } else if (c == '\r' || c == EOF) {
      encode_escaped(h);  // white space before a line end must not stay bare
    } else {
      put_or_exit(h);
      encoding_echoed += 1;
    }
  }
  if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) {
    put_or_exit(c);
    encoding_echoed += 1;
  } else if (c == ' ' || c == '\t') {
    if (encoding_echoed > qp_blank_break_after) {
      put_or_exit(c);
      putstr_or_exit("=\r\n");
      encoding_echoed = 0;
    } else {
      encoding_filled = 1;
      encoding_buffer[0] = static_cast<unsigned char>(c);
    }
  } else if (c == '\r') {
    encoding_filled = 1;
    encoding_buffer[0] = '\r';
  } else if (c == EOF) {
    encoding_echoed = 0;
  } else {
    encode_escaped(c);
  }
}

static void encode_b64(int c) {
  if (c == EOF) {
    encoding_echoed = 0;
    if (encoding_filled == 0) return;
    encoding_buffer[encoding_filled] = 0;
  } else {
    encoding_buffer[encoding_filled++] = static_cast<unsigned char>(c);
    if (encoding_filled != 3) return;
  }
  const unsigned b1 = encoding_buffer[0], b2 = encoding_buffer[1], b3 = encoding_buffer[2];
  encode_64(b1 / 4);
  encode_64((b1 % 4) * 16 + b2 / 16);
  if (encoding_filled == 1) {
    putstr_or_exit("==");
  } else if (encoding_filled == 2) {
    encode_64((b2 % 16) * 4 + b3 / 64);
    putstr_or_exit("=");
  } else {
    encode_64((b2 % 16) * 4 + b3 / 64);
    encode_64(b3 % 64);
    encoding_echoed += 4;
    if (encoding_echoed > base64_line_after) {
      putstr_or_exit("\r\n");
      encoding_echoed = 0;
    }
  }
  encoding_filled = 0;
}

void encodechar(int c) {
  switch (encoding) {  // no default: -Wswitch names a forgotten encoding
    case encoding_t::unencoded:
      if (c != EOF) put_or_exit(c);
      return;
    case encoding_t::quoted_printable: encode_qp(c); return;
    case encoding_t::base64: encode_b64(c); return;
  }
  resort_to_exit(true, msg::unknown_encoding, EX_SOFTWARE);
}

// qp_literal - bytes quoted-printable writes as they are
static constexpr bool qp_literal(unsigned c) { return (c >= 33 && c <= 60) || (c >= 62 && c <= 126); }

// qp_run - from s[i], copy the bytes encode_qp would write as they are, while
// nothing is held back, no soft break is due and the output buffer has room
static std::size_t qp_run(const unsigned char* s, std::size_t i, std::size_t n) {
  char* out = nullptr;
  const std::size_t room = output_window(&out);
  std::size_t k = 0;
  while (i + k < n && k < room && encoding_filled == 0 && encoding_echoed <= qp_soft_break_after &&
         qp_literal(s[i + k])) {
    out[k] = static_cast<char>(s[i + k]);
    ++k;
    ++encoding_echoed;
  }
  commit_output(k);
  return k;
}

// b64_run - from s[i], whole groups of three with nothing held, each with
// the line end encode_b64 would add, while the output buffer has room
static std::size_t b64_run(const unsigned char* s, std::size_t i, std::size_t n) {
  if (encoding_filled != 0) return 0;
  char* out = nullptr;
  const std::size_t room = output_window(&out);
  std::size_t k = 0;
  std::size_t taken = 0;
  while (n - (i + taken) >= 3 && room - k >= 5) {
    const unsigned b1 = s[i + taken], b2 = s[i + taken + 1], b3 = s[i + taken + 2];
    out[k++] = base64_alphabet[b1 / 4];
    out[k++] = base64_alphabet[(b1 % 4) * 16 + b2 / 16];
    out[k++] = base64_alphabet[(b2 % 16) * 4 + b3 / 64];
    out[k++] = base64_alphabet[b3 % 64];
    taken += 3;
    encoding_echoed += 4;
    if (encoding_echoed > base64_line_after) {
      out[k++] = '\n';  // "\r\n" with its CR dropped, as put drops it
      encoding_echoed = 0;
    }
  }
  commit_output(k);
  return taken;
}

void encode_span(const unsigned char* s, std::size_t n) {
  if (encoding == encoding_t::unencoded) {
    resort_to_errno(putmem(reinterpret_cast<const char*>(s), n) == EOF, msg::error_encoding,
                    EX_IOERR);
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = encoding == encoding_t::base64 ? b64_run(s, i, n) : qp_run(s, i, n);
    i += k;
    // Whatever needs a decision, or a flush, goes the byte way.
    if (k == 0 && i < n) encodechar(s[i++]);
  }
}

void encode_string(const char* s) {
  for (; *s != '\0'; ++s) encodechar(static_cast<unsigned char>(*s));
}

void finish_encoding() { encodechar(EOF); }

}  // namespace trailmarker
