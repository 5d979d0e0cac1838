// codec/decoder.cpp - quoted-printable and base64 decoding in place.
#include "codec/decoder.h"

#include <sysexits.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codec/byte_bits.h"

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif
#if defined(__x86_64__)
#  include <immintrin.h>
#endif

namespace trailmarker {

// The value of each byte as a hex digit, -1 for the others.
static constexpr std::array<signed char, 256> make_hex_values() {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(qp_hex_value(c));
  return t;
}

inline constexpr auto hex_values = make_hex_values();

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
  for (unsigned c = 0; c < 256; ++c) t[c] = qp_decodes_plain(static_cast<int>(c));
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
      const std::uint64_t eq = x ^ (ones * static_cast<unsigned char>(qp_escape));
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
        if (base64_values[rp[i]] < 0 && rp[i] != base64_pad) {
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
        while (blanks < t && qp_blank(to[t - 1 - blanks])) ++blanks;
        white = blanks == t ? white + t : blanks;
        i += t;
        o += t;
        continue;
      }
      if (c == qp_escape) {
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

// copy_to_any - copy the bytes from s to out, at most n, up to the first
// that is a, b or c; the count copied.  Sixteen at a time where SSE2 is
// there: a whole sixteen is stored before it is looked at, never past n.
static std::size_t copy_to_any(const unsigned char* s, unsigned char* out, std::size_t n,
                               unsigned char a, unsigned char b, unsigned char c) {
  std::size_t t = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
  for (; t + 16 <= n; t += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + t), v);
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                      _mm_cmpeq_epi8(v, vc));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return t + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; t < n; ++t) {
    const unsigned char x = s[t];
    if (x == a || x == b || x == c) break;
    out[t] = x;
  }
  return t;
}

// blanks_before - how many of the n bytes before end are blanks, counted
// back from end
static std::size_t blanks_before(const unsigned char* end, std::size_t n) {
  std::size_t k = 0;
  while (k < n && qp_blank(end[-1 - static_cast<std::ptrdiff_t>(k)])) ++k;
  return k;
}

// decode_to_line_end - from s[i], each byte through decodechar up to and
// including the next LF (as CR and LF) or n, what it delivers written at
// out[o] on and what it takes back removed, never before line_start; the
// new count written
std::size_t decoder::decode_to_line_end(const unsigned char* s, std::size_t& i, std::size_t n,
                                        unsigned char* out, std::size_t o, std::size_t line_start) {
  const auto step = [&](int c) {
    const decode_t d = decodechar(c);
    const auto r = static_cast<std::size_t>(d.r);
    resort_to_exit(r > o - line_start, msg::removing_more_than_decoded, EX_SOFTWARE);
    o -= r;
    for (int x : {d.c1, d.c2, d.c3}) {
      if (x == EOF) break;
      out[o++] = static_cast<unsigned char>(x);
    }
  };
  while (i < n) {
    const unsigned char c = s[i++];
    if (c != '\n') {
      step(c);
      continue;
    }
    step('\r');
    step('\n');
    break;
  }
  return o;
}

// qp_line - one line from s[i], bytes before n, decoded at out[o] on
// (positions passed and returned by value: a byte stored through out could
// otherwise be taken to change them):
// literal runs copied, escapes decoded, the blanks before the line end taken
// back; from anything else (a lone CR, an "=" without two hex digits), and
// from the start when the decoder holds anything, the byte way to the line
// end.  Whether the line ended before n.
line_end decoder::qp_line(const unsigned char* s, std::size_t i, std::size_t n, unsigned char* out,
                          std::size_t o) {
  const auto done = [&](bool ended) { return line_end{i, o, ended}; };
  const std::size_t line_start = o;
  if (decoding_filled != 0 || decoding_white != 0) {
    o = decode_to_line_end(s, i, n, out, o, line_start);
    return done(s[i - 1] == '\n');
  }
  std::size_t counted = o;  // where the blanks a CR would take back may start
  for (;;) {
    const std::size_t t = copy_to_any(s + i, out + o, n - i, qp_escape, '\r', '\n');
    i += t;
    o += t;
    if (i == n) return done(false);
    const unsigned char c = s[i];
    if (c == '\n') {
      o -= blanks_before(out + o, o - counted);
      out[o++] = '\r';
      out[o++] = '\n';
      ++i;
      return done(true);
    }
    if (c == qp_escape && i + 1 < n) {
      if (s[i + 1] == '\n') {  // a soft line break
        i += 2;
        return done(true);
      }
      const int h1 = i + 2 < n ? hex_values[s[i + 1]] : -1;
      const int h2 = i + 2 < n ? hex_values[s[i + 2]] : -1;
      if (h1 >= 0 && h2 >= 0) {
        out[o++] = static_cast<unsigned char>(16 * h1 + h2);
        i += 3;
        counted = o;
        continue;
      }
    }
    decoding_white = static_cast<int>(blanks_before(out + o, o - counted));
    o = decode_to_line_end(s, i, n, out, o, line_start);
    return done(s[i - 1] == '\n');
  }
}

// put_group - the 24 bits of v as three bytes at out, with a fourth byte
// after them that the next group overwrites
static void put_group(unsigned char* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t word = __builtin_bswap32(v << 8);
    std::memcpy(out, &word, 4);
  } else {
    const std::uint32_t word = v << 8;
    std::memcpy(out, &word, 4);
  }
}

#if defined(__x86_64__)
// The base64 value of each byte below 128 (0x80 for the others), as the
// two 64-byte tables of a two-source byte permute; and where each of the
// 48 bytes of 16 groups stands in their 32-bit words.
struct base64_wide_tables {
  alignas(64) unsigned char values[128];
  alignas(64) unsigned char pack[64];
};

static constexpr base64_wide_tables make_base64_wide_tables() {
  base64_wide_tables t{};
  for (unsigned c = 0; c < 128; ++c) {
    t.values[c] = base64_values[c] < 0 ? 0x80 : static_cast<unsigned char>(base64_values[c]);
  }
  for (unsigned g = 0; g < 16; ++g) {
    for (unsigned b = 0; b < 3; ++b) t.pack[3 * g + b] = static_cast<unsigned char>(4 * g + 2 - b);
  }
  return t;
}

inline constexpr base64_wide_tables base64_tables = make_base64_wide_tables();

// b64_groups_wide - the 16 groups of four alphabet characters at s as 48
// bytes at out, when all 64 are in the alphabet; whether they were
TRAILMARKER_WIDE_TARGET static bool b64_groups_wide(const unsigned char* s, unsigned char* out) {
  const __m512i chars = _mm512_loadu_si512(s);
  const __m512i values = _mm512_permutex2var_epi8(_mm512_load_si512(base64_tables.values), chars,
                                                  _mm512_load_si512(base64_tables.values + 64));
  if (_mm512_movepi8_mask(_mm512_or_si512(values, chars)) != 0) return false;
  // Pairs of six bits into twelve, pairs of twelve into 24, the 24 bits'
  // three bytes in order
  const __m512i twelve = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
  const __m512i groups = _mm512_madd_epi16(twelve, _mm512_set1_epi32(0x00011000));
  const __m512i bytes = _mm512_maskz_permutexvar_epi8(
      ~std::uint64_t{0}, _mm512_load_si512(base64_tables.pack), groups);
  _mm512_mask_storeu_epi8(out, (std::uint64_t{1} << 48) - 1, bytes);
  return true;
}
#endif

// b64_line - one line from s[i], bytes before n, decoded at out[o] on:
// whole groups of four alphabet characters while nothing is held, every
// other byte the byte way (its LF, and the CR it stands for, are skipped as
// decode_b64 skips them).  Whether the line ended before n.
line_end decoder::b64_line(const unsigned char* s, std::size_t i, std::size_t n, unsigned char* out,
                           std::size_t o) {
  const auto done = [&](bool ended) { return line_end{i, o, ended}; };
  for (;;) {
    if (decoding_filled == 0) {
#if defined(__x86_64__)
      // Sixteen groups a step where the processor has the wide paths
      if (wide_paths) {
        for (; i + 64 <= n && b64_groups_wide(s + i, out + o); i += 64, o += 48) {
        }
      }
#endif
      if constexpr (std::endian::native == std::endian::little) {
        // Two groups a step, their six bytes stored at once (and two more
        // that the next step overwrites)
        for (; i + 8 <= n; i += 8, o += 6) {
          const std::uint32_t a = base64_pair(s + i), b = base64_pair(s + i + 2);
          const std::uint32_t c = base64_pair(s + i + 4), d = base64_pair(s + i + 6);
          if (((a | b | c | d) & base64_pair_invalid) != 0) break;
          const std::uint64_t v = std::uint64_t{a << 12 | b} << 24 | (c << 12 | d);
          const std::uint64_t word = __builtin_bswap64(v << 16);
          std::memcpy(out + o, &word, 8);
        }
      }
      for (; i + 4 <= n; i += 4, o += 3) {
        const std::uint32_t high = base64_pair(s + i), low = base64_pair(s + i + 2);
        if (((high | low) & base64_pair_invalid) != 0) break;
        put_group(out + o, high << 12 | low);
      }
    }
    if (i == n) return done(false);
    const unsigned char c = s[i++];
    if (c == '\n') return done(true);
    const decode_t d = decodechar(c);
    for (int x : {d.c1, d.c2, d.c3}) {
      if (x == EOF) break;
      out[o++] = static_cast<unsigned char>(x);
    }
  }
}

// Where in 64 bytes quoted-printable decoding has something to do: the
// escapes (and soft line breaks), the LFs and the CRs; lf_next marks the
// bytes followed by an LF (the 65th byte looked at for the last).
struct qp_events {
  std::uint64_t eq = 0;
  std::uint64_t lf = 0;
  std::uint64_t cr = 0;
  std::uint64_t lf_next = 0;
};

static qp_events find_qp_events(const unsigned char* b) {
  qp_events m;
  m.eq = equal_bits(b, qp_escape);
  m.lf = equal_bits(b, '\n');
  m.cr = equal_bits(b, '\r');
  m.lf_next = m.lf >> 1 | static_cast<std::uint64_t>(b[64] == '\n') << 63;
  return m;
}

// copy_64 - 64 bytes from `from` to `to`, sixteen at a time
static void copy_64(const unsigned char* from, unsigned char* to) {
  for (int q = 0; q < 4; ++q) std::memcpy(to + 16 * q, from + 16 * q, 16);
}

// A block is looked at while this much is left from its start: its 64
// bytes, the literal bytes copied 64 at a time from up to two bytes past
// it, and the two hex digits after an "=" at its end.
inline constexpr std::size_t qp_block_reach = 160;

// How qp_blocks ended: the run stops, or the line at i goes the
// line-at-a-time way (it needs that, or too little is left for a block).
enum class blocks_end { stopped, line };

// qp_blocks - quoted-printable lines from s[i], a line start with nothing
// held, decoded at out[o] on, 64 bytes at a time: the literal bytes copied
// in runs between the escapes, soft line breaks and line ends, which are
// found for the whole 64 bytes at once.  Only lines with nothing else are
// taken (no CR, no "=" without two hex digits, no blank before the line
// end), each checked as decode_lines_ahead checks it; i and o are left at
// the start of the first line not taken.
static blocks_end qp_blocks(const unsigned char* s, std::size_t n, unsigned char* out,
                            std::size_t room, std::size_t longest, int stop_first, std::size_t& at,
                            std::size_t& written, lines_decoded& r) {
  // Locals: a byte stored through out could alias the caller's counts.
  std::size_t o = written;
  lines_decoded taken = r;
  std::size_t line_start = at;
  std::size_t line_out = o;
  std::size_t prev = at;     // where the literal bytes not yet copied start
  std::size_t counted = at;  // where the blanks a CR would take back may start
  const auto give_back = [&](blocks_end how) {
    at = line_start;
    written = line_out;
    r = taken;
    return how;
  };
  for (std::size_t b = at; n - b >= qp_block_reach; b += 64) {
    const qp_events m = find_qp_events(s + b);
    const std::uint64_t soft = m.eq & m.lf_next;
    // The LF of a soft line break is part of it; what an escape or soft
    // line break in the block before took is done.
    std::uint64_t events = (m.eq | m.lf | m.cr) & ~(soft << 1) & ~std::uint64_t{0} << (prev - b);
    while (events != 0) {
      const auto u = static_cast<unsigned>(std::countr_zero(events));
      events &= events - 1;
      const std::size_t p = b + u;
      const std::uint64_t bit = std::uint64_t{1} << u;
      copy_64(s + prev, out + o);
      o += p - prev;
      if ((m.cr & bit) != 0) return give_back(blocks_end::line);
      if ((soft & bit) != 0) {
        prev = p + 2;
      } else if ((m.eq & bit) != 0) {
        const int h1 = hex_values[s[p + 1]], h2 = hex_values[s[p + 2]];
        if ((h1 | h2) < 0) return give_back(blocks_end::line);
        out[o++] = static_cast<unsigned char>(16 * h1 + h2);
        prev = counted = p + 3;
        continue;
      } else {  // the line end; blanks before it would be taken back
        if (p > counted && qp_blank(s[p - 1])) {
          return give_back(blocks_end::line);
        }
        out[o] = '\r';
        out[o + 1] = '\n';
        o += 2;
        prev = p + 1;
      }
      if (prev - line_start + 1 > longest) return give_back(blocks_end::stopped);
      ++taken.lines;
      taken.last_start = line_start;
      taken.last_written = line_out;
      line_start = counted = prev;
      line_out = o;
      const int head = s[prev] == '\n' ? '\r' : s[prev];
      if (o + longest + 3 > room || head == stop_first) return give_back(blocks_end::stopped);
    }
    if (prev < b + 64) {
      copy_64(s + prev, out + o);
      o += b + 64 - prev;
      prev = b + 64;
    }
    // A line still open here is stored in more than this.
    if (b + 64 - line_start + 2 > longest) return give_back(blocks_end::stopped);
  }
  return give_back(blocks_end::line);
}

#if defined(__x86_64__)
// The value of each hex digit from the lowest to the highest ('0' to 'f'),
// 0xFF for the other bytes of that range and past it: the table a byte
// permute looks up.
static_assert(qp_hex_highest - qp_hex_lowest < 64);

static constexpr std::array<unsigned char, 64> make_hex_table() {
  std::array<unsigned char, 64> t{};
  for (unsigned i = 0; i < 64; ++i) {
    const int v = hex_values[static_cast<unsigned>(qp_hex_lowest) + i];
    t[i] = v < 0 ? 0xFF : static_cast<unsigned char>(v);
  }
  return t;
}

inline constexpr auto hex_table = make_hex_table();

// Hex digits as 64 bytes: their values and which bytes are digits.
struct hex_digits_wide {
  __m512i values;
  std::uint64_t valid;
};

TRAILMARKER_WIDE_TARGET static hex_digits_wide hex_digits_64(__m512i v, __m512i table) {
  const __m512i index = _mm512_sub_epi8(v, _mm512_set1_epi8(qp_hex_lowest));
  const __m512i values = _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, index, table);
  const std::uint64_t in_range =
      _mm512_cmplt_epu8_mask(index, _mm512_set1_epi8(qp_hex_highest - qp_hex_lowest + 1));
  return {values, in_range & ~_mm512_movepi8_mask(values)};
}

// A block's lines are taken at once only when none of them can be too long.
inline constexpr std::size_t wide_bulk_longest = 2 * 64 + 2;

// squeeze - the bytes of v in keep, together at out; how many
TRAILMARKER_WIDE_TARGET static std::size_t squeeze(unsigned char* out, __m512i v,
                                                   std::uint64_t keep) {
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, v));
  return static_cast<std::size_t>(std::popcount(keep));
}

// qp_blocks_wide - what qp_blocks does, a 64-byte block a step: the whole
// block at once where it can be, else a line a step within it.  Bytes are
// decoded a stretch at once (each escape's value put in place of its "=",
// its digits and the soft line breaks squeezed out), and a line with
// anything qp_blocks leaves to the line-at-a-time way (a CR, an "=" without
// two hex digits, a blank before the line end) is left to it here too.  The
// same checks at each line end and block end.
TRAILMARKER_WIDE_TARGET static blocks_end qp_blocks_wide(const unsigned char* s, std::size_t n,
                                                         unsigned char* out, std::size_t room,
                                                         std::size_t longest, int stop_first,
                                                         std::size_t& at, std::size_t& written,
                                                         lines_decoded& r) {
  std::size_t o = written;
  lines_decoded taken = r;
  std::size_t line_start = at;
  std::size_t line_out = o;
  std::size_t prev = at;  // where the bytes not yet decoded start
  const auto give_back = [&](blocks_end how) {
    at = line_start;
    written = line_out;
    r = taken;
    return how;
  };
  const __m512i table = _mm512_loadu_si512(hex_table.data());
  for (std::size_t b = at; n - b >= qp_block_reach; b += 64) {
    const __m512i v = _mm512_loadu_si512(s + b);
    const __m512i v1 = _mm512_loadu_si512(s + b + 1);
    const __m512i v2 = _mm512_loadu_si512(s + b + 2);
    const std::uint64_t eq = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(qp_escape));
    const std::uint64_t lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
    const std::uint64_t cr = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r'));
    const std::uint64_t lf_next = _mm512_cmpeq_epi8_mask(v1, _mm512_set1_epi8('\n'));
    const std::uint64_t blanks = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(qp_space)) |
                                 _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(qp_tab));
    const hex_digits_wide h1 = hex_digits_64(v1, table), h2 = hex_digits_64(v2, table);
    const std::uint64_t soft = eq & lf_next;
    const std::uint64_t escapes = eq & ~soft;
    const std::uint64_t digits = escapes << 1 | escapes << 2;
    const std::uint64_t hard = lf & ~(soft << 1);
    // A blank before a line end (the byte before the block counted while
    // the line began before it) would be taken back.
    const std::uint64_t blank_before =
        blanks << 1 | static_cast<std::uint64_t>(b > line_start && qp_blank(s[b - 1]));
    const std::uint64_t leave = cr | (escapes & ~(h1.valid & h2.valid)) | (hard & blank_before);
    const std::uint64_t ends = soft | hard;
    // Each escape's value where its "=" stands
    const __m512i high = _mm512_and_si512(_mm512_slli_epi16(h1.values, 4), _mm512_set1_epi8(-16));
    const __m512i bytes = _mm512_mask_blend_epi8(
        escapes, v, _mm512_or_si512(high, _mm512_and_si512(h2.values, _mm512_set1_epi8(15))));
    // Where the next block's bytes start once this one is taken: what its
    // last bytes begin goes on into it (an escape's digits, a soft line
    // break's LF), found from the block's own bytes, so that the next block
    // need not wait for the line ends.
    const std::size_t next_block =
        b + 64 + 2 * (escapes >> 63) + (escapes >> 62 & 1) + (soft >> 63);
    if (prev - b < 64 && longest >= wide_bulk_longest) {
      // The whole block at once where nothing in it needs a line's own
      // decision: its lines go in order with at most two line ends (CR
      // LF each) between them, none too long, none starting with
      // stop_first, room after the last.
      const std::uint64_t from = ~std::uint64_t{0} << (prev - b);
      const std::uint64_t line_ends = ends & from;
      const std::uint64_t hard_ends = hard & from;
      // The bytes that go out (each escape as its value), LFs apart
      const std::uint64_t kept = from & ~digits & ~soft & ~lf;
      const auto below = [](std::size_t x) {
        return x >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << x) - 1;
      };
      // out_to - what the block writes before byte x of it
      const auto out_to = [&](std::size_t x) {
        return static_cast<std::size_t>(std::popcount(kept & below(x)) +
                                        2 * std::popcount(hard_ends & below(x)));
      };
      // after - where the line after the line end at x starts
      const auto after = [&](unsigned x) { return b + x + 1 + (soft >> x & 1); };
      // Lines whose first byte stop_first is, by the end before them
      std::uint64_t heads = 0;
      if (stop_first >= 0 && stop_first != '\n') {
        const auto c = static_cast<char>(stop_first);
        const std::uint64_t first1 =
            _mm512_cmpeq_epi8_mask(v1, _mm512_set1_epi8(c)) | (stop_first == '\r' ? lf_next : 0);
        const std::uint64_t first2 =
            _mm512_cmpeq_epi8_mask(v2, _mm512_set1_epi8(c)) |
            (stop_first == '\r' ? _mm512_cmpeq_epi8_mask(v2, _mm512_set1_epi8('\n')) : 0);
        heads = (hard_ends & first1) | (soft & line_ends & first2);
      }
      // Selects, not branches, on how many lines end here (none, one, more)
      const bool any = line_ends != 0;
      const auto first =
          static_cast<unsigned>(std::countr_zero(line_ends | std::uint64_t{1} << 63));
      const auto last = static_cast<unsigned>(63 - std::countl_zero(line_ends | 1));
      const std::uint64_t others = line_ends & ~(std::uint64_t{1} << last);
      const auto before_last = static_cast<unsigned>(63 - std::countl_zero(others | 1));
      const std::size_t next_start = after(last);
      const std::size_t next_out = o + out_to(next_start - b);
      const bool fits = after(first) - line_start + 1 <= longest && next_out + longest + 3 <= room;
      if ((leave & from) == 0 && heads == 0 && std::popcount(hard_ends) <= 2 && (fits || !any)) {
        const std::size_t block_out = o;
        // Up to the first line end, to the second, the rest
        const auto at1 = static_cast<std::size_t>(std::countr_zero(hard_ends));
        const auto at2 = static_cast<std::size_t>(std::countr_zero(hard_ends & (hard_ends - 1)));
        o += squeeze(out + o, bytes, kept & below(at1));
        out[o] = '\r';
        out[o + 1] = '\n';
        o += at1 < 64 ? 2 : 0;
        o += squeeze(out + o, bytes, kept & ~below(at1) & below(at2));
        out[o] = '\r';
        out[o + 1] = '\n';
        o += at2 < 64 ? 2 : 0;
        o += squeeze(out + o, bytes, kept & ~below(at2));
        taken.lines += std::popcount(line_ends);
        const std::size_t last_start = after(before_last);
        const std::size_t last_written = block_out + out_to(last_start - b);
        const bool two = others != 0;
        taken.last_start = two ? last_start : any ? line_start : taken.last_start;
        taken.last_written = two ? last_written : any ? line_out : taken.last_written;
        line_start = any ? next_start : line_start;
        line_out = any ? next_out : line_out;
        prev = next_block;
      }
    }
    while (prev - b < 64) {
      const std::uint64_t from = ~std::uint64_t{0} << (prev - b);
      const std::uint64_t next = ends & from;
      if (next == 0) {  // the line goes on past the block
        if ((leave & from) != 0) return give_back(blocks_end::line);
        o += squeeze(out + o, bytes, from & ~digits);
        prev = next_block;
        break;
      }
      const auto p = static_cast<unsigned>(std::countr_zero(next));
      const std::uint64_t before = from & ((std::uint64_t{1} << p) - 1);
      if ((leave & (before | std::uint64_t{1} << p)) != 0) return give_back(blocks_end::line);
      o += squeeze(out + o, bytes, before & ~digits);
      // A soft line break's end takes its LF too; a line end's is CR LF
      // (stored either way, without a branch on which it is).
      const std::uint64_t soft_end = soft >> p & 1;
      out[o] = '\r';
      out[o + 1] = '\n';
      o += 2 - 2 * soft_end;
      prev = b + p + 1 + soft_end;
      if (prev - line_start + 1 > longest) return give_back(blocks_end::stopped);
      ++taken.lines;
      taken.last_start = line_start;
      taken.last_written = line_out;
      line_start = prev;
      line_out = o;
      const int head = s[prev] == '\n' ? '\r' : s[prev];
      if (o + longest + 3 > room || head == stop_first) return give_back(blocks_end::stopped);
    }
    if (b + 64 - line_start + 2 > longest) return give_back(blocks_end::stopped);
  }
  return give_back(blocks_end::line);
}
#endif

lines_decoded decoder::decode_lines_ahead(const unsigned char* s, std::size_t n, unsigned char* out,
                                          std::size_t room, std::size_t longest, int stop_first) {
  lines_decoded r;
  std::size_t i = 0;
  std::size_t o = 0;
  // A line's bytes, its LF and the CR it stands for, and what a base64
  // group begun before it adds: no more than longest + 3.
  while (i < n && o + longest + 3 <= room && longest >= 2) {
    const int head = s[i] == '\n' ? '\r' : s[i];
    if (head == stop_first) break;
    if (decoding == encoding_t::quoted_printable && decoding_filled == 0 && decoding_white == 0 &&
        n - i >= qp_block_reach) {
      blocks_end how = blocks_end::line;
#if defined(__x86_64__)
      if (wide_paths) {
        how = qp_blocks_wide(s, n, out, room, longest, stop_first, i, o, r);
      } else
#endif
      {
        how = qp_blocks(s, n, out, room, longest, stop_first, i, o, r);
      }
      if (how == blocks_end::stopped) break;
    }
    const std::size_t start = i;
    const std::size_t written = o;
    // The state before the line, should it not be taken after all
    const int held[] = {decoding_filled, decoding_white};
    unsigned char held_bytes[sizeof decoding_buffer];
    std::memcpy(held_bytes, decoding_buffer, sizeof held_bytes);
    // Its LF must come before the byte that would make it too long.
    const std::size_t end = n - i < longest - 1 ? n : i + longest - 1;
    bool ended = false;
    switch (decoding) {
      case encoding_t::unencoded: {
        const std::size_t t = copy_to_any(s + i, out + o, end - i, '\n', '\n', '\n');
        i += t;
        o += t;
        ended = i < end;
        if (ended) {
          out[o++] = '\r';
          out[o++] = '\n';
          ++i;
        }
        break;
      }
      case encoding_t::quoted_printable:
      case encoding_t::base64: {
        const line_end e = decoding == encoding_t::base64 ? b64_line(s, i, end, out, o)
                                                          : qp_line(s, i, end, out, o);
        i = e.at;
        o = e.written;
        ended = e.ended;
        break;
      }
    }
    if (!ended) {
      decoding_filled = held[0];
      decoding_white = held[1];
      std::memcpy(decoding_buffer, held_bytes, sizeof held_bytes);
      i = start;
      o = written;
      break;
    }
    r.last_start = start;
    r.last_written = written;
    ++r.lines;
  }
  r.taken = i;
  r.written = o;
  return r;
}

}  // namespace trailmarker
