// tests/support/base64_reference.h - base64 decoded the plain way, for
// checking the filter's decoders against something that shares none of
// their tables or paths.
//
// The rules: each alphabet character adds six bits; four make three bytes;
// "=" or the end of the text closes the group so far, two characters giving
// one byte and three giving two (a single one gives none); every other
// byte is skipped.
#pragma once

#include <string>
#include <string_view>

namespace trailmarker::test {

inline int base64_reference_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline std::string base64_reference(std::string_view in) {
  std::string out;
  unsigned long bits = 0;
  int count = 0;
  const auto close = [&] {
    // count characters hold 6 * count bits; whole bytes from the top
    for (int have = 6 * count; have >= 8 && count > 1; have -= 8) {
      out += static_cast<char>(bits >> (have - 8) & 0xFF);
    }
    bits = 0;
    count = 0;
  };
  for (char ch : in) {
    const int v = base64_reference_value(static_cast<unsigned char>(ch));
    if (v >= 0) {
      bits = bits << 6 | static_cast<unsigned long>(v);
      if (++count == 4) close();
    } else if (ch == '=') {
      close();
    }
  }
  close();
  return out;
}

}  // namespace trailmarker::test
