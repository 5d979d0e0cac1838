// codec/decode_wide.cpp - the line decoder's AVX-512 steps, 64 bytes at a
// time where the processor has them (codec/wide_paths.h): base64 groups
// sixteen at once through byte permutes, and quoted-printable lines a
// block at a time, each escape's value put in place of its "=" and the
// rest squeezed out.  They take what the 16-byte ways in
// codec/decode_lines.cpp take, and write the same bytes.
#include <bit>
#include <cstdint>

#include "codec/decoder.h"
#include "codec/decoder_private.h"

#if defined(__x86_64__)
#  include <immintrin.h>

namespace trailmarker {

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

TRAILMARKER_WIDE_TARGET bool decode_b64_groups_wide(const unsigned char* s, unsigned char* out) {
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
TRAILMARKER_WIDE_TARGET blocks_end qp_blocks_wide(const unsigned char* s, std::size_t n,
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
  for (std::size_t b = at; n - b >= qp_decode_reach; b += 64) {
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

}  // namespace trailmarker

#endif
