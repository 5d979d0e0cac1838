// codec/qp_wide.cpp - quoted-printable output with AVX-512: a step per
// output line, or per 64 bytes of it, where qp_run takes a step per run.
//
// The span is classified a chunk of 64-byte blocks at a time into bit masks
// (escapes, blanks, CRs and what follows them), so that a step, which
// starts where the last one ended, only joins two blocks' masks.  A step
// looks at the next 63 bytes.  Where each byte's encoding goes follows from the
// escapes alone (one place a byte, three an escape), so the places show
// where the first byte that needs a decision stands: a CR, a blank before a
// CR, a blank past the blanks' column limit, or the byte a soft break comes
// before.  The bytes before it go out with one 64-byte store, as many as
// have their whole encoding in it: the bytes expanded to their places, "="
// and the two hex digits at an escape's.  The decision is then taken as
// qp_run takes it, from a table.
#include "codec/qp_wide.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "codec/qp_rules.h"
#include "codec/wide_paths.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  include <immintrin.h>
#  define TRAILMARKER_QP_WIDE 1
#endif

namespace trailmarker {

#ifdef TRAILMARKER_QP_WIDE

namespace {

// The bytes of the span a step looks at; bit 63 of its masks stands for
// the end of them.
constexpr unsigned wide_window = 63;
constexpr std::uint64_t window_end = std::uint64_t{1} << wide_window;
// The most a step writes: one store, then "=20" and a line end.
constexpr std::size_t wide_step_room = 64 + 4;
// The blocks classified at a time, and the one after them that the last
// steps look into
constexpr std::size_t chunk_blocks = 16;
// Bit 3q for q = 0..20: the first of three places for each of 21 bytes.
constexpr std::uint64_t every_third = 0x1249249249249249;

struct wide_tables {
  alignas(64) char hex[64];             // the hex digit for a byte's low four bits
  alignas(64) unsigned char back1[64];  // p - 1 at p
  alignas(64) unsigned char back2[64];  // p - 2 at p
};

constexpr wide_tables make_wide_tables() {
  wide_tables t{};
  for (unsigned p = 0; p < 64; ++p) {
    t.hex[p] = hex_digits[p & 15];
    t.back1[p] = static_cast<unsigned char>((p + 63) & 63);
    t.back2[p] = static_cast<unsigned char>((p + 62) & 63);
  }
  return t;
}

constexpr wide_tables tables = make_wide_tables();

// What a step does at the byte it stopped at: the bytes written (up to four,
// stored as one word; after a tab, the second word), how many, whether the
// run stops here, and whether the line count stays.
struct decision {
  char bytes[4] = {};
  char after_tab[4] = {};
  unsigned char written = 0;
  bool stop = false;
  int keeps_count = 0;  // all ones where the line count stays, else none
};

// The decisions by what stands at the byte: bit 0 a CR (else a blank), bit
// 1 an LF after the CR or CR LF after the blank, bit 2 past the blanks'
// column limit; then a soft break due, and no decision (the step ended
// before a byte that needs none).
constexpr unsigned soft_break_due = 8;
constexpr unsigned nothing_to_decide = 9;

constexpr std::array<decision, 10> make_decisions() {
  std::array<decision, 10> t{};
  for (unsigned key = 0; key < 8; ++key) {
    decision& d = t[key];
    if ((key & 1) != 0) {
      if ((key & 2) != 0) d = {{'\n'}, {'\n'}, 1};
    } else if ((key & 4) != 0) {  // the blank, then a soft break
      d = {{qp_space, qp_escape, '\n'}, {qp_tab, qp_escape, '\n'}, 3};
    } else if ((key & 2) != 0) {  // white space before a line end must not stay bare
      const std::array<char, 3> space = qp_escaped(qp_space), tab = qp_escaped(qp_tab);
      d = {{space[0], space[1], space[2], '\n'}, {tab[0], tab[1], tab[2], '\n'}, 4};
    }
    // Else before a CR with no LF after it, or the span's end: the run stops.
    d.stop = d.written == 0;
  }
  t[soft_break_due] = {{qp_escape, '\n'}, {qp_escape, '\n'}, 2};  // "=\r\n", CR dropped
  t[nothing_to_decide].keeps_count = ~0;
  return t;
}

constexpr std::array<decision, 10> decision_table = make_decisions();

TRAILMARKER_WIDE_TARGET inline unsigned count(std::uint64_t bits) {
  return static_cast<unsigned>(_mm_popcnt_u64(bits));
}

// bytes_at - the 64 bytes of the span from `at`, those past its n bytes read as CRs
TRAILMARKER_WIDE_TARGET inline __m512i bytes_at(const unsigned char* s, std::size_t at,
                                                std::size_t n) {
  const __m512i cr = _mm512_set1_epi8('\r');
  if (at >= n) return cr;
  if (n - at >= 64) return _mm512_loadu_si512(s + at);
  return _mm512_mask_loadu_epi8(cr, _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - at)),
                                s + at);
}

// The masks of a chunk's blocks, a bit a byte.
struct chunk_bits {
  std::uint64_t escapes[chunk_blocks + 1];
  std::uint64_t blanks[chunk_blocks + 1];
  std::uint64_t crs[chunk_blocks + 1];
  std::uint64_t blank_crs[chunk_blocks + 1];  // blanks followed by a CR
  std::uint64_t followed[chunk_blocks + 1];   // CRs followed by LF, blanks by CR LF
};

// What each byte of a block is, from one load: the escapes, blanks, CRs
// and LFs.
struct block_bits {
  std::uint64_t escapes;
  std::uint64_t blanks;
  std::uint64_t crs;
  std::uint64_t lfs;
};

// block_at - the bits of the 64 bytes of the span from `at`
TRAILMARKER_WIDE_TARGET inline block_bits block_at(const unsigned char* s, std::size_t at,
                                                   std::size_t n) {
  const __m512i v = bytes_at(s, at, n);
  const std::uint64_t literals = _mm512_mask_cmpneq_epi8_mask(
      _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(qp_literal_low)),
                             _mm512_set1_epi8(qp_literal_high - qp_literal_low)),
      v, _mm512_set1_epi8(qp_escape));
  const std::uint64_t blanks = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(qp_space)) |
                               _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(qp_tab));
  const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r'));
  return {~(literals | blanks | crs), blanks, crs,
          _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'))};
}

// classify - the chunk's blocks of the span from `base`: each block's own
// bits, and those of the next block for the bytes its last ones are followed by
TRAILMARKER_WIDE_TARGET inline void classify(chunk_bits& m, std::size_t blocks,
                                             const unsigned char* s, std::size_t base,
                                             std::size_t n) {
  block_bits b = block_at(s, base, n);
  for (std::size_t q = 0; q < blocks; ++q) {
    const block_bits after = block_at(s, base + 64 * (q + 1), n);
    const std::uint64_t cr_next = b.crs >> 1 | after.crs << 63;
    const std::uint64_t lf_next = b.lfs >> 1 | after.lfs << 63;
    const std::uint64_t lf_second = b.lfs >> 2 | after.lfs << 62;
    const std::uint64_t blank_crs = b.blanks & cr_next;
    m.escapes[q] = b.escapes;
    m.blanks[q] = b.blanks;
    m.crs[q] = b.crs;
    m.blank_crs[q] = blank_crs;
    m.followed[q] = (b.crs & lf_next) | (blank_crs & lf_second);
    b = after;
  }
}

// join - the 64 bits from bit r of blocks q and q + 1
inline std::uint64_t join(const std::uint64_t* bits, std::size_t q, unsigned r) {
  return bits[q] >> r | bits[q + 1] << 1 << (63 - r);
}

// output_starts - bit p set where the encoding of one of the first 63
// bytes begins in the output, with `escapes` the bytes that take three places:
// the places of 21 bytes at a time, three each, those of the bytes that
// take one dropped
TRAILMARKER_WIDE_TARGET inline std::uint64_t output_starts(std::uint64_t escapes) {
  std::uint64_t starts = 0;
  unsigned at = 0;
  for (unsigned part = 0; part < 3; ++part) {
    const std::uint64_t e = escapes >> (21 * part) & 0x1FFFFF;
    const std::uint64_t third = _pdep_u64(e, every_third);
    const std::uint64_t places = _pext_u64(every_third, every_third | third << 1 | third << 2);
    starts |= (places << (at & 63)) & (at < 64 ? ~std::uint64_t{0} : 0);
    at += 21 + 2 * count(e);
  }
  return starts;
}

// columns_to - how many more characters the line takes before one past `after`
inline unsigned columns_to(int after, int echoed) {
  const int left = after + 1 - echoed;
  return static_cast<unsigned>(left & ~(left >> 31));  // none when negative
}

}  // namespace

TRAILMARKER_WIDE_TARGET
qp_wide_result qp_wide_run(const unsigned char* s, std::size_t n, char* out, std::size_t room,
                           int echoed) {
  const __m512i equals = _mm512_set1_epi8(qp_escape);
  const __m512i hex = _mm512_load_si512(tables.hex);
  const __m512i back1 = _mm512_load_si512(tables.back1);
  const __m512i back2 = _mm512_load_si512(tables.back2);
  const __mmask64 all = ~__mmask64{0};
  std::size_t j = 0;
  std::size_t k = 0;
  chunk_bits m;
  bool stopped = false;
  while (!stopped && j < n && room - k >= wide_step_room) {
    // The chunk from j: its blocks, and the one after the last a step starts in
    const std::size_t base = j;
    const std::size_t limit = n - base < chunk_blocks * 64 ? n : base + chunk_blocks * 64;
    const std::size_t blocks = (limit - 1 - base) / 64 + 2;
    classify(m, blocks, s, base, n);
    while (j < limit && room - k >= wide_step_room) {
      const std::size_t q = (j - base) / 64;
      const auto r = static_cast<unsigned>((j - base) % 64);
      const std::uint64_t escapes = join(m.escapes, q, r) & (window_end - 1);
      const std::uint64_t blanks = join(m.blanks, q, r);
      const std::uint64_t crs = join(m.crs, q, r);
      const std::uint64_t followed = join(m.followed, q, r);
      const std::uint64_t starts = output_starts(escapes);
      // The bytes the store holds whole: those that start before 62 do.
      const unsigned whole = count(starts & ((window_end >> 1) - 1));
      // The first bytes at a column past each limit: the bytes before them
      // start at fewer places than the columns left.
      const unsigned soft_at = count(_bzhi_u64(starts, columns_to(qp_soft_break_after, echoed)));
      const unsigned late_at = count(_bzhi_u64(starts, columns_to(qp_blank_break_after, echoed)));
      const std::uint64_t decisions =
          crs | join(m.blank_crs, q, r) | (blanks >> late_at << late_at) | window_end;
      const auto next = static_cast<unsigned>(__builtin_ctzll(decisions));
      unsigned end = next < soft_at ? next : soft_at;
      if (whole < end) end = whole;

      const std::uint64_t escape_starts = _pdep_u64(escapes, starts);
      const __m512i placed = _mm512_maskz_expand_epi8(starts, bytes_at(s, j, n));
      // (Zero-masked permutes: g++ 12 warns of the plain ones' undefined source.)
      const __m512i highs = _mm512_maskz_permutexvar_epi8(all, _mm512_srli_epi16(placed, 4), hex);
      const __m512i lows = _mm512_maskz_permutexvar_epi8(all, placed, hex);
      __m512i encoded = _mm512_mask_blend_epi8(escape_starts, placed, equals);
      encoded = _mm512_mask_permutexvar_epi8(encoded, escape_starts << 1, back1, highs);
      encoded = _mm512_mask_permutexvar_epi8(encoded, escape_starts << 2, back2, lows);
      _mm512_storeu_si512(out + k, encoded);
      const std::size_t written = end + 2 * count(_bzhi_u64(escapes, end));
      k += written;
      echoed += static_cast<int>(written);
      j += end;
      if (j == n) break;
      // The decision at byte `end`, without a branch on which it is
      const unsigned cr = static_cast<unsigned>(crs >> end & 1);
      const unsigned late = echoed > qp_blank_break_after ? 1 : 0;
      const unsigned key = echoed > qp_soft_break_after ? soft_break_due
                           : end != next || end == wide_window
                               ? nothing_to_decide
                               : cr | static_cast<unsigned>(followed >> end & 1) << 1 | late << 2;
      const decision& d = decision_table[key];
      if (d.stop) {
        stopped = true;
        break;
      }
      std::memcpy(out + k, s[j] == qp_tab ? d.after_tab : d.bytes, 4);
      k += d.written;
      // The bytes taken: a CR LF, a blank, or a blank, CR and LF
      const unsigned taken = cr != 0 ? 2 : 3 - 2 * late;
      j += key < soft_break_due ? taken : 0;
      echoed &= d.keeps_count;
    }
  }
  return {j, k, echoed};
}

#else

qp_wide_result qp_wide_run(const unsigned char*, std::size_t, char*, std::size_t, int echoed) {
  return {0, 0, echoed};  // never called: there are no wide paths here
}

#endif

}  // namespace trailmarker
