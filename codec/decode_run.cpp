// codec/decode_run.cpp - decode_run: the bytes of the buffer's ring whose
// decoding needs no decision, decoded in place in bulk, the read and write
// cursors wrapping at the ring's end.  Quoted-printable runs of plain bytes
// go eight at a time, escapes and soft line breaks one by one; base64
// groups of four go whole through a table of character pairs.  Whatever
// needs a decision is left for decodechar (codec/decoder.cpp).
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/decoder.h"
#include "codec/decoder_private.h"

namespace trailmarker {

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

}  // namespace trailmarker
