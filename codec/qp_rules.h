// codec/qp_rules.h - the quoted-printable rules, written once: which bytes
// go out as they are, the blanks that may not end a line bare, the escape
// and its hex digits, and the columns where a soft line break is due.
//
// Every way the codec encodes or decodes (a byte at a time, 16 bytes a
// compare, 64 with AVX-512) asks these: the functions where it looks at one
// byte, their constants where it builds a mask or a table.
#pragma once

#include <array>

namespace trailmarker {

// The escape, which also starts a soft line break ("=" CR LF).
inline constexpr char qp_escape = '=';
// The two blanks: bare only where a byte that is no line end follows.
inline constexpr char qp_space = ' ';
inline constexpr char qp_tab = '\t';
// The bytes that go out as they are: these, but the escape.
inline constexpr unsigned char qp_literal_low = 33;
inline constexpr unsigned char qp_literal_high = 126;

inline constexpr int qp_soft_break_after = 67;   // more echoed than this: "=\r\n" first
inline constexpr int qp_blank_break_after = 54;  // a blank past this is followed by "=\r\n"

inline constexpr char qp_soft_break[] = {qp_escape, '\r', '\n', '\0'};

inline constexpr char hex_digits[] = "0123456789ABCDEF";

// qp_literal - whether c (a byte or EOF) is encoded as itself
constexpr bool qp_literal(int c) {
  return (c >= qp_literal_low && c < qp_escape) || (c > qp_escape && c <= qp_literal_high);
}

// qp_blank - whether c is a space or a tab
constexpr bool qp_blank(int c) { return c == qp_space || c == qp_tab; }

// qp_decodes_plain - whether the decoder delivers c as it is, with no
// decision: all but the escape and CR
constexpr bool qp_decodes_plain(int c) { return c != qp_escape && c != '\r'; }

// qp_hex_value - 0..15 for a hex digit of either case, else -1.  Lower-case
// hex is not strictly valid, but a robust decoder allows it: left as it
// is, "=3d" would be re-encoded as "=3D3d".
constexpr int qp_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The lowest and highest byte that is a hex digit, for the tables that
// cover only that range.
inline constexpr int qp_hex_lowest = [] {
  int c = 0;
  while (qp_hex_value(c) < 0) ++c;
  return c;
}();
inline constexpr int qp_hex_highest = [] {
  int c = 255;
  while (qp_hex_value(c) < 0) --c;
  return c;
}();

// qp_escaped - "=" and the two hex digits for the low eight bits of c
constexpr std::array<char, 3> qp_escaped(unsigned c) {
  return {qp_escape, hex_digits[c >> 4 & 15], hex_digits[c & 15]};
}

}  // namespace trailmarker
