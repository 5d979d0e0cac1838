// codec/decoder.cpp - quoted-printable and base64 decoding in place.
#include "codec/decoder.h"

#include <sysexits.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace trailmarker {

static constexpr std::array<signed char, 256> make_base64_values() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<signed char>(i);
  return t;
}

inline constexpr auto base64_values = make_base64_values();

static constexpr std::array<signed char, 256> make_hex_values() {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Lower-case hex is not strictly valid, but a robust decoder allows it:
    // left as it is, "=3d" would be re-encoded as "=3D3d".
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(v);
  }
  return t;
}

inline constexpr auto hex_values = make_hex_values();

int decode_hex(int c) { return c >= 0 && c <= 255 ? hex_values[static_cast<unsigned>(c)] : -1; }

int decode_64(int c) { return c >= 0 && c <= 255 ? base64_values[static_cast<unsigned>(c)] : -1; }

decode_t decoder::decode_qp(int c) {
  decode_t d{0, EOF, EOF, EOF};
  switch (decoding_filled) {
    case 0:
      if (c == '=') {
        decoding_white = 0;
        decoding_filled = 1;
        return d;
      }
      if (c == ' ' || c == '\t') {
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
      d.c1 = '=';
      d.c2 = c;  // a second "=" starts no new escape
      return d;
    case 2: {
      decoding_filled = 0;
      const int kept = decoding_buffer[1];
      if (kept == '\r') {
        if (c == '\n') return d;  // soft line break
        d.c1 = '=';
        d.c2 = '\r';
        d.c3 = c;
        return d;
      }
      if (decode_hex(c) >= 0) {
        d.c1 = 16 * decode_hex(kept) + decode_hex(c);
      } else {
        d.c1 = '=';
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
  if (c == EOF) {
    decoding_filled = 0;
    return d;
  }
  if (c != '=' && decode_64(c) < 0) return d;
  decoding_buffer[decoding_filled++] = static_cast<unsigned char>(c);
  if (decoding_filled < 4) return d;
  decoding_filled = 0;
  auto value = [](unsigned char ch) { return ch == '=' ? 63 : decode_64(ch); };
  const int x1 = value(decoding_buffer[0]), x2 = value(decoding_buffer[1]);
  const int x3 = value(decoding_buffer[2]), x4 = value(decoding_buffer[3]);
  d.c1 = (x1 * 4 + x2 / 16) % 256;
  if (decoding_buffer[2] != '=') {
    d.c2 = (x2 * 16 + x3 / 4) % 256;
    if (decoding_buffer[3] != '=') d.c3 = (x3 * 64 + x4) % 256;
  }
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

// The 12 bits two base64 characters stand for, by the two bytes as a 16-bit
// word loads them; base64_pair_invalid when either is outside the alphabet
inline constexpr std::uint16_t base64_pair_invalid = 0x8000;

static constexpr std::array<std::uint16_t, 65536> make_base64_pairs() {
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
static std::uint32_t base64_pair(const unsigned char* s) {
  std::uint16_t word = 0;
  std::memcpy(&word, s, 2);
  return base64_pair_values[word];
}

// Bytes quoted-printable decoding delivers as they are: all but "=" and CR.
static constexpr std::array<bool, 256> make_qp_plain() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c != '=' && c != '\r';
  return t;
}

inline constexpr auto qp_plain = make_qp_plain();

// plain_length - the count of the bytes from s, at most n, before the
// first "=" or CR; eight at a time, through the bytes that are zero in the
// word xor either of them
static int plain_length(const unsigned char* s, int n) {
  int t = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (n - t >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, s + t, 8);
      const std::uint64_t eq = x ^ (ones * '=');
      const std::uint64_t cr = x ^ (ones * '\r');
      // The lowest byte marked is the first zero byte: marks above it may be
      // wrong, none below it is.
      const std::uint64_t marks = (((eq - ones) & ~eq) | ((cr - ones) & ~cr)) & highs;
      if (marks != 0) return t + std::countr_zero(marks) / 8;
      t += 8;
    }
  }
  while (t < n && qp_plain[s[t]]) ++t;
  return t;
}

// stretch_length - how far from p both cursors run on without wrapping
static int stretch_length(const unsigned char* rp, const unsigned char* wp, int p, int end,
                          const unsigned char* ring_end) {
  int chunk = end - p;
  if (ring_end - rp < chunk) chunk = static_cast<int>(ring_end - rp);
  if (ring_end - wp < chunk) chunk = static_cast<int>(ring_end - wp);
  return chunk;
}

// end_stretch - the cursors past i bytes read and o written, wrapping
static void end_stretch(unsigned char*& rp, unsigned char*& wp, int& p, int& w, int i, int o,
                        unsigned char* ring_start, const unsigned char* ring_end) {
  rp += i;
  wp += o;
  if (rp == ring_end) rp = ring_start;
  if (wp == ring_end) wp = ring_start;
  p += i;
  w += o;
}

void decoder::decode_run(unsigned char*& rp, unsigned char*& wp, int& p, int& w, int end,
                         unsigned char* ring_start, unsigned char* ring_end) {
  if (decoding == encoding_t::base64) {
    // Groups are taken whole only: the count of characters held stays 0.
    if (decoding_filled != 0) return;
    bool blocked = false;
    while (p < end && !blocked) {
      const int chunk = stretch_length(rp, wp, p, end, ring_end);
      int i = 0;  // read in this stretch
      int o = 0;  // written; three for every four read
      while (i < chunk) {
        // Whole groups while four characters are left, through pointers
        // the stores cannot be taken to change
        const unsigned char* from = rp + i;
        unsigned char* to = wp + o;
        const int whole = (chunk - i) / 4;
        int g = 0;
        for (; g < whole; ++g, from += 4, to += 3) {
          const std::uint32_t high = base64_pair(from), low = base64_pair(from + 2);
          if (((high | low) & base64_pair_invalid) != 0) break;
          const std::uint32_t v = high << 12 | low;
          to[0] = static_cast<unsigned char>(v >> 16);
          to[1] = static_cast<unsigned char>(v >> 8);
          to[2] = static_cast<unsigned char>(v);
        }
        i += 4 * g;
        o += 3 * g;
        if (i == chunk) break;
        // Outside the alphabet and not "=": skipped, as decode_b64 skips it
        if (base64_values[rp[i]] < 0 && rp[i] != '=') {
          ++i;
          continue;
        }
        blocked = true;
        break;
      }
      end_stretch(rp, wp, p, w, i, o, ring_start, ring_end);
    }
    return;
  }
  // Stretches contiguous in the ring for both pointers; the state in locals,
  // since a byte stored through wp could alias a member.
  const bool qp = decoding == encoding_t::quoted_printable;
  if (qp && decoding_filled != 0) return;
  int white = decoding_white;
  bool blocked = false;
  while (p < end && !blocked) {
    const int chunk = stretch_length(rp, wp, p, end, ring_end);
    int i = 0;  // read in this stretch
    int o = 0;  // written; never more than read
    if (!qp) {
      if (wp != rp) std::memmove(wp, rp, static_cast<std::size_t>(chunk));
      i = o = chunk;
    }
    while (i < chunk) {
      const unsigned char c = rp[i];
      if (qp_plain[c]) {
        // A run of bytes delivered as they are: all but "=" and CR.  The
        // blanks that end it are the ones a CR would take back.
        unsigned char* const to = wp + o;
        const unsigned char* const from = rp + i;
        const int left = chunk - i;
        const int t = 1 + plain_length(from + 1, left - 1);
        if (to != from) std::memmove(to, from, static_cast<std::size_t>(t));
        int blanks = 0;
        while (blanks < t && (to[t - 1 - blanks] == ' ' || to[t - 1 - blanks] == '\t')) ++blanks;
        white = blanks == t ? white + t : blanks;
        i += t;
        o += t;
        continue;
      }
      if (c == '=') {
        // An escape or a soft line break, whole in this stretch
        if (chunk - i < 3) {
          blocked = true;
          break;
        }
        const bool soft_break = rp[i + 1] == '\r' && rp[i + 2] == '\n';
        const int h1 = hex_values[rp[i + 1]], h2 = hex_values[rp[i + 2]];
        if (!soft_break && (h1 < 0 || h2 < 0)) {
          blocked = true;
          break;
        }
        i += 3;
        white = 0;
        if (!soft_break) wp[o++] = static_cast<unsigned char>(16 * h1 + h2);
        continue;
      }
      if (white != 0) {  // a CR after blanks: they are taken back
        blocked = true;
        break;
      }
      wp[o++] = c;  // the CR
      ++i;
    }
    end_stretch(rp, wp, p, w, i, o, ring_start, ring_end);
  }
  if (qp) decoding_white = white;
}

}  // namespace trailmarker
