// codec/base64_rules.h - the base64 rules, written once: the alphabet and
// each character's value, the padding that ends a group early, and the
// length of an encoded line.
//
// Every way the codec encodes or decodes (a group at a time, two groups a
// load, sixteen with AVX-512) builds its tables from these.
#pragma once

#include <array>

namespace trailmarker {

inline constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding: on output it fills a last group of one or two bytes; on
// input it ends the group so far, as the end of the text does.
inline constexpr char base64_pad = '=';
// "==" after a group of one byte, "=" after two: base64_pads + bytes - 1.
inline constexpr char base64_pads[] = {base64_pad, base64_pad, '\0'};

inline constexpr int base64_line_after = 71;  // a group past this ends the line

// The value of each byte in the alphabet, -1 for the others.
inline constexpr std::array<signed char, 256> base64_values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<signed char>(i);
  return t;
}();

// b64_value - the value of c (a byte or EOF) in the alphabet, else -1
// (the padding included)
constexpr int b64_value(int c) {
  return c >= 0 && c <= 255 ? base64_values[static_cast<unsigned>(c)] : -1;
}

// The alphabet is ASCII: tables of the bytes below 128 cover it.
static_assert([] {
  for (int c = 128; c < 256; ++c)
    if (base64_values[static_cast<unsigned>(c)] >= 0) return false;
  return true;
}());

}  // namespace trailmarker
