// codec/decoder_private.h - what the decoder's own files share, and
// nothing outside codec/ includes: the tables the byte, run and line
// decoders look bytes up in, where the line decoder's block walks stop,
// and the AVX-512 decoders (codec/decode_wide.cpp) it calls.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/decoder.h"

namespace trailmarker {

// The value of each byte as a hex digit, -1 for the others.
constexpr std::array<signed char, 256> make_hex_values() {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(qp_hex_value(c));
  return t;
}

inline constexpr auto hex_values = make_hex_values();

// The 12 bits two base64 characters stand for, by the two bytes as a 16-bit
// word loads them; base64_pair_invalid when either is outside the alphabet
inline constexpr std::uint16_t base64_pair_invalid = 0x8000;

constexpr std::array<std::uint16_t, 65536> make_base64_pairs() {
  std::array<std::uint16_t, 65536> t{};
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const int a = base64_values[first], b = base64_values[second];
      const unsigned word =
          std::endian::native == std::endian::little ? second << 8 | first : first << 8 | second;
      t[word] = a < 0 || b < 0 ? base64_pair_invalid : static_cast<std::uint16_t>(a << 6 | b);
    }
  }
  return t;
}

inline constexpr auto base64_pair_values = make_base64_pairs();

// base64_pair - the 12 bits of the two characters at s, or base64_pair_invalid
inline std::uint32_t base64_pair(const unsigned char* s) {
  std::uint16_t word = 0;
  std::memcpy(&word, s, 2);
  return base64_pair_values[word];
}

// A block is looked at while this much is left from its start: its 64
// bytes, the literal bytes copied 64 at a time from up to two bytes past
// it, and the two hex digits after an "=" at its end.
inline constexpr std::size_t qp_decode_reach = 160;

// How qp_blocks ended: the run stops, or the line at i goes the
// line-at-a-time way (it needs that, or too little is left for a block).
enum class blocks_end { stopped, line };

#if defined(__x86_64__)
// qp_blocks_wide - what qp_blocks does (codec/decode_lines.cpp), a 64-byte
// block a step; call only where has_wide_paths() holds
TRAILMARKER_WIDE_TARGET blocks_end qp_blocks_wide(const unsigned char* s, std::size_t n,
                                                  unsigned char* out, std::size_t room,
                                                  std::size_t longest, int stop_first,
                                                  std::size_t& at, std::size_t& written,
                                                  lines_decoded& r);

// decode_b64_groups_wide - the 16 groups of four alphabet characters at s
// as 48 bytes at out, when all 64 are in the alphabet; whether they were.
// Call only where has_wide_paths() holds.
TRAILMARKER_WIDE_TARGET bool decode_b64_groups_wide(const unsigned char* s, unsigned char* out);
#endif

}  // namespace trailmarker
