// codec/decode_lines.cpp - decode_lines_ahead: whole lines decoded as they
// are read ahead, before the buffer stores them, each taken only while it
// fits.  A line goes the fastest way that can take it: quoted-printable a
// 64-byte block at a time (qp_blocks here, qp_blocks_wide in
// codec/decode_wide.cpp), else a line at a time (qp_line, b64_line), and
// from anything that needs a decision on, byte by byte through decodechar
// (decode_to_line_end).
#include <sysexits.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codec/byte_bits.h"
#include "codec/decoder.h"
#include "codec/decoder_private.h"

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace trailmarker {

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
        for (; i + 64 <= n && decode_b64_groups_wide(s + i, out + o); i += 64, o += 48) {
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
  for (std::size_t b = at; n - b >= qp_decode_reach; b += 64) {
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
        n - i >= qp_decode_reach) {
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
