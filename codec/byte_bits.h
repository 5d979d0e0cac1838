// codec/byte_bits.h - 64 bytes at a time as bit masks: bit u stands for the
// byte at b[u].  The codecs' block walks find what they must look at this
// way, sixteen bytes a compare where SSE2 is there.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace trailmarker {

// equal_bits - the bytes of the 64 at b that are c
inline std::uint64_t equal_bits(const unsigned char* b, unsigned char c) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i cs = _mm_set1_epi8(static_cast<char>(c));
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q));
    bits |=
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cs))))
        << (16 * q);
  }
#else
  for (unsigned u = 0; u < 64; ++u) bits |= static_cast<std::uint64_t>(b[u] == c) << u;
#endif
  return bits;
}

// either_bits - the bytes of the 64 at b that are c or d
inline std::uint64_t either_bits(const unsigned char* b, unsigned char c, unsigned char d) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  const __m128i cs = _mm_set1_epi8(static_cast<char>(c));
  const __m128i ds = _mm_set1_epi8(static_cast<char>(d));
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, cs), _mm_cmpeq_epi8(v, ds));
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * q);
  }
#else
  for (unsigned u = 0; u < 64; ++u) bits |= static_cast<std::uint64_t>(b[u] == c || b[u] == d) << u;
#endif
  return bits;
}

// range_bits - the bytes of the 64 at b from low to high (both below 128)
// but `except`
inline std::uint64_t range_bits(const unsigned char* b, unsigned char low, unsigned char high,
                                unsigned char except) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  // As signed bytes, those of 128 and up are below low.
  const __m128i above = _mm_set1_epi8(static_cast<char>(low - 1));
  const __m128i below = _mm_set1_epi8(static_cast<char>(high + 1));
  const __m128i other = _mm_set1_epi8(static_cast<char>(except));
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * q));
    const __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, above), _mm_cmplt_epi8(v, below));
    const __m128i hit = _mm_andnot_si128(_mm_cmpeq_epi8(v, other), in);
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * q);
  }
#else
  for (unsigned u = 0; u < 64; ++u) {
    bits |= static_cast<std::uint64_t>(b[u] >= low && b[u] <= high && b[u] != except) << u;
  }
#endif
  return bits;
}

}  // namespace trailmarker
