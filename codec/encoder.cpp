// codec/encoder.cpp - quoted-printable, base64 or no encoding on output.
#include "codec/encoder.h"

#include <sysexits.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec/byte_bits.h"
#include "codec/charset.h"
#include "codec/qp_wide.h"

#if defined(__x86_64__)
#  include <immintrin.h>
#endif

namespace trailmarker {

// put_or_exit - write one encoded character
void encoder::put_or_exit(int c) { resort_to_errno(put(c) == EOF, msg::error_encoding, EX_IOERR); }

// putstr_or_exit - write a line break or soft line break
void encoder::putstr_or_exit(const char* s) {
  resort_to_errno(putstr(s) == EOF, msg::error_encoding_string, EX_IOERR);
}

void encoder::encode_hex_byte(unsigned int h) {
  put_or_exit(hex_digits[(h >> 4) & 0xF]);
  put_or_exit(hex_digits[h & 0xF]);
}

void encoder::encode_64(unsigned int b) { put_or_exit(base64_alphabet[b & 63]); }

// encode_escaped - "=" and two hex digits
void encoder::encode_escaped(int c) {
  put_or_exit(qp_escape);
  encode_hex_byte(static_cast<unsigned>(c));
  encoding_echoed += 3;
}

void encoder::encode_qp(int c) {
  if (encoding_echoed > qp_soft_break_after) {
    putstr_or_exit(qp_soft_break);
    encoding_echoed = 0;
  }
  if (encoding_filled == 1) {
    encoding_filled = 0;
    const int h = encoding_buffer[0];
    if (h == '\r') {
      if (c == '\n') {
        putstr_or_exit("\r\n");
        encoding_echoed = 0;
        return;
      }
      encode_escaped('\r');  // a lone CR is always encoded
    } else if (c == '\r' || c == EOF) {
      encode_escaped(h);  // white space before a line end must not stay bare
    } else {
      put_or_exit(h);
      encoding_echoed += 1;
    }
  }
  if (qp_literal(c)) {
    put_or_exit(c);
    encoding_echoed += 1;
  } else if (qp_blank(c)) {
    if (encoding_echoed > qp_blank_break_after) {
      put_or_exit(c);
      putstr_or_exit(qp_soft_break);
      encoding_echoed = 0;
    } else {
      encoding_filled = 1;
      encoding_buffer[0] = static_cast<unsigned char>(c);
    }
  } else if (c == '\r') {
    encoding_filled = 1;
    encoding_buffer[0] = '\r';
  } else if (c == EOF) {
    encoding_echoed = 0;
  } else {
    encode_escaped(c);
  }
}

void encoder::encode_b64(int c) {
  if (c == EOF) {
    encoding_echoed = 0;
    if (encoding_filled == 0) return;
    encoding_buffer[encoding_filled] = 0;
  } else {
    encoding_buffer[encoding_filled++] = static_cast<unsigned char>(c);
    if (encoding_filled != 3) return;
  }
  const unsigned b1 = encoding_buffer[0], b2 = encoding_buffer[1], b3 = encoding_buffer[2];
  encode_64(b1 / 4);
  encode_64((b1 % 4) * 16 + b2 / 16);
  if (encoding_filled == 1) {
    putstr_or_exit(base64_pads);
  } else if (encoding_filled == 2) {
    encode_64((b2 % 16) * 4 + b3 / 64);
    putstr_or_exit(base64_pads + 1);
  } else {
    encode_64((b2 % 16) * 4 + b3 / 64);
    encode_64(b3 % 64);
    encoding_echoed += 4;
    if (encoding_echoed > base64_line_after) {
      putstr_or_exit("\r\n");
      encoding_echoed = 0;
    }
  }
  encoding_filled = 0;
}

void encoder::encode_byte(int c) {
  switch (encoding) {  // no default: -Wswitch names a forgotten encoding
    case encoding_t::unencoded:
      if (c != EOF) put_or_exit(c);
      return;
    case encoding_t::quoted_printable: encode_qp(c); return;
    case encoding_t::base64: encode_b64(c); return;
  }
  resort_to_exit(true, msg::unknown_encoding, EX_SOFTWARE);
}

// What qp_run does with each of 64 bytes: the literals, the blanks, the
// CRs and the bytes followed by a CR (the 65th byte looked at for the last).
struct qp_block {
  std::uint64_t literals = 0;
  std::uint64_t blanks = 0;
  std::uint64_t crs = 0;
  std::uint64_t before_cr = 0;
};

static qp_block classify_block(const unsigned char* b) {
  qp_block m;
  m.literals = range_bits(b, qp_literal_low, qp_literal_high, qp_escape);
  m.blanks = either_bits(b, qp_space, qp_tab);
  m.crs = equal_bits(b, '\r');
  m.before_cr = m.crs >> 1 | static_cast<std::uint64_t>(b[64] == '\r') << 63;
  return m;
}

// qp_run looks at 63 bytes at a time, so that bit 63 of every mask can
// stand for the block's end, and a search for the next bit set never finds
// none.
inline constexpr std::size_t qp_block_bytes = 63;
inline constexpr std::uint64_t qp_block_end = std::uint64_t{1} << qp_block_bytes;

// first_from - the first bit of bits at or after position u, which a bit
// at or after u must be
static std::size_t first_from(std::uint64_t bits, std::size_t u) {
  return static_cast<std::size_t>(__builtin_ctzll(bits >> u << u));
}

// "=" and the two hex digits for each byte, and a fourth byte to store
// with them
static constexpr std::array<std::array<char, 4>, 256> make_qp_escapes() {
  std::array<std::array<char, 4>, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const std::array<char, 3> e = qp_escaped(c);
    t[c] = {e[0], e[1], e[2], 0};
  }
  return t;
}

inline constexpr auto qp_escapes = make_qp_escapes();

// copy_64 - 64 bytes from `from` to `to`, however many of them count
static void copy_64(const unsigned char* from, char* to) {
  for (int q = 0; q < 4; ++q) std::memcpy(to + 16 * q, from + 16 * q, 16);
}

// The most one step of qp_run writes: up to 63 bytes copied 64 at a time,
// then three escapes stored four bytes each.
inline constexpr std::size_t qp_step_room = 63 + 3 * 4;
// A block is taken from the span when this much of it is left: each step
// reads up to 64 bytes from a byte of the block, and events look two on.
inline constexpr std::size_t qp_block_reach = 128;

// qp_run - from s[i], encode the bytes whose encoding needs nothing from
// beyond the span: literals and escapes (each after the soft break that is
// due), blanks followed by a byte that is no CR, blanks before CR LF, and
// CR LF.  The output goes straight into the stream's buffer while it has
// room for a step; the count of bytes taken is returned.  The span is
// looked at a block at a time: the bytes that go out as they are, up to
// the next that needs a decision or the next column limit, are copied in
// one run, and a run of up to three escapes goes out at once.  The last
// bytes of the span are looked at from a copy followed by CRs, which stop
// a run as a CR of the span does and mean nothing.
std::size_t encoder::qp_run(const unsigned char* s, std::size_t i, std::size_t n) {
  if (encoding_filled != 0) return 0;
  char* out = nullptr;
  const std::size_t room = output_window(&out);
  if (wide_paths) {
    const qp_wide_result r = qp_wide_run(s + i, n - i, out, room, encoding_echoed);
    encoding_echoed = r.echoed;
    commit_output(r.written);
    return r.taken;
  }
  std::size_t k = 0;
  std::size_t j = i;
  int echoed = encoding_echoed;  // a local: a byte stored through out could alias a member
  bool stopped = false;
  while (j < n && !stopped) {
    const unsigned char* b = s + j;
    std::size_t valid = qp_block_bytes;  // the bytes of the block that are the span's
    unsigned char tail[2 * qp_block_reach];
    if (n - j < qp_block_reach) {
      std::memset(tail, '\r', sizeof tail);
      std::memcpy(tail, b, n - j);
      b = tail;
      valid = n - j < qp_block_bytes ? n - j : qp_block_bytes;
    }
    const qp_block m = classify_block(b);
    const std::uint64_t escapes = ~(m.literals | m.blanks | m.crs) & ~qp_block_end;
    // What stops the bytes that go out as they are: before a blank's
    // column limit, and after it
    const std::uint64_t stops = escapes | m.crs | (m.blanks & m.before_cr) | qp_block_end;
    const std::uint64_t late_stops = stops | m.blanks;
    std::size_t u = 0;
    while (u < valid) {
      if (room - k < qp_step_room) {
        stopped = true;
        break;
      }
      // Blanks go out as they are to the column past which a soft break
      // follows them, literals to the column a soft break comes before.
      std::size_t end = u;
      if (echoed <= qp_blank_break_after) {
        end = first_from(stops, u);
        const std::size_t limit = u + static_cast<std::size_t>(qp_blank_break_after + 1 - echoed);
        if (limit < end) {
          // On past the blanks' column limit, in the same step
          end = first_from(late_stops, limit);
          const std::size_t soft = limit + (qp_soft_break_after - qp_blank_break_after);
          if (soft < end) end = soft;
        }
      } else if (echoed <= qp_soft_break_after) {
        end = first_from(late_stops, u);
        const std::size_t limit = u + static_cast<std::size_t>(qp_soft_break_after + 1 - echoed);
        if (limit < end) end = limit;
      }
      if (end > valid) end = valid;
      copy_64(b + u, out + k);
      k += end - u;
      echoed += static_cast<int>(end - u);
      u = end;
      if (u == valid) break;
      if (echoed > qp_soft_break_after) {  // "=\r\n" with its CR dropped, before the byte
        out[k++] = qp_escape;
        out[k++] = '\n';
        echoed = 0;
        continue;
      }
      if ((escapes >> u & 1) != 0) {
        // Escapes come in runs (the bytes of a character): up to three at
        // once, when no soft break falls between them
        std::size_t run = first_from(~escapes | qp_block_end, u) - u;
        if (run > 3) run = 3;
        if (run > valid - u) run = valid - u;
        if (echoed + 3 * static_cast<int>(run - 1) > qp_soft_break_after) run = 1;
        std::memcpy(out + k, qp_escapes[b[u]].data(), 4);
        std::memcpy(out + k + 3, qp_escapes[b[u + 1]].data(), 4);
        std::memcpy(out + k + 6, qp_escapes[b[u + 2]].data(), 4);
        k += 3 * run;
        echoed += 3 * static_cast<int>(run);
        u += run;
        continue;
      }
      const unsigned c = b[u];
      if (qp_blank(static_cast<int>(c))) {
        if (echoed > qp_blank_break_after) {  // the blank, then a soft break
          out[k++] = static_cast<char>(c);
          out[k++] = qp_escape;
          out[k++] = '\n';
          echoed = 0;
          ++u;
          continue;
        }
        // Before a CR: white space before a line end must not stay bare
        if (b[u + 2] != '\n') {
          stopped = true;
          break;
        }
        std::memcpy(out + k, qp_escapes[c].data(), 4);
        out[k + 3] = '\n';
        k += 4;
        echoed = 0;
        u += 3;
        continue;
      }
      if (c == '\r') {
        if (b[u + 1] != '\n') {  // a lone CR, or the span's end
          stopped = true;
          break;
        }
        out[k++] = '\n';
        echoed = 0;
        u += 2;
      }
      // Else a literal where blanks stop going out as they are: taken next.
    }
    j += u;
  }
  encoding_echoed = echoed;
  commit_output(k);
  return j - i;
}

// Two base64 characters for each 12 bits.
static constexpr std::array<std::array<char, 2>, 4096> make_base64_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) t[v] = {base64_alphabet[v >> 6], base64_alphabet[v & 63]};
  return t;
}

inline constexpr auto base64_pairs = make_base64_pairs();

// The same two characters as a 16-bit word stores them, the first at the
// lower address on a little-endian machine
static constexpr std::array<std::uint16_t, 4096> make_base64_words() {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(base64_pairs[v][0]) |
                                      static_cast<unsigned char>(base64_pairs[v][1]) << 8);
  }
  return t;
}

inline constexpr auto base64_words = make_base64_words();

// put_b64_group - the four characters of the group of three bytes v at out
static void put_b64_group(char* out, std::uint32_t v) {
  std::memcpy(out, base64_pairs[v >> 12].data(), 2);
  std::memcpy(out + 2, base64_pairs[v & 4095].data(), 2);
}

#if defined(__x86_64__)
// For 16 groups of three bytes: where each group's bytes go in its 32-bit
// word (the second, first, third and second again, so that a shift of
// each of the four sextets' start lands it in a byte), and the alphabet.
struct base64_encode_tables {
  alignas(64) unsigned char spread[64];
  alignas(64) char alphabet[64];
};

static constexpr base64_encode_tables make_base64_encode_tables() {
  base64_encode_tables t{};
  for (unsigned g = 0; g < 16; ++g) {
    const unsigned order[] = {1, 0, 2, 1};
    for (unsigned b = 0; b < 4; ++b)
      t.spread[4 * g + b] = static_cast<unsigned char>(3 * g + order[b]);
  }
  for (unsigned v = 0; v < 64; ++v) t.alphabet[v] = base64_alphabet[v];
  return t;
}

inline constexpr base64_encode_tables base64_encoding = make_base64_encode_tables();

// b64_groups_wide - the 48 bytes at from (64 readable) as the 64 base64
// characters of their 16 groups at to
TRAILMARKER_WIDE_TARGET static void b64_groups_wide(const unsigned char* from, char* to) {
  const __m512i bytes = _mm512_maskz_permutexvar_epi8(
      ~std::uint64_t{0}, _mm512_load_si512(base64_encoding.spread), _mm512_loadu_si512(from));
  // Each byte of a word takes the eight bits from its sextet's start:
  // bits 10, 4, 22 and 16 of the word
  const __m512i sextets = _mm512_maskz_multishift_epi64_epi8(
      ~std::uint64_t{0}, _mm512_set1_epi64(0x3036242a1016040a), bytes);
  const __m512i chars = _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, sextets,
                                                      _mm512_load_si512(base64_encoding.alphabet));
  _mm512_storeu_si512(to, chars);
}
#endif

// b64_run - from s[i], the group begun by earlier bytes completed and then
// whole groups of three, each with the line end encode_b64 would add, while
// the output buffer has room for the group and a line end; the count of
// bytes taken is returned.  The groups go a line's stretch at a time: as
// many as are left before the group that ends the line, that one included.
std::size_t encoder::b64_run(const unsigned char* s, std::size_t i, std::size_t n) {
  const auto held = static_cast<std::size_t>(encoding_filled);
  if (n - i < 3 - held) return 0;
  char* out = nullptr;
  const std::size_t room = output_window(&out);
  std::size_t k = 0;
  std::size_t j = i;
  int echoed = encoding_echoed;
  if (held != 0) {
    if (room < 5) return 0;
    const std::uint32_t b2 = held == 2 ? encoding_buffer[1] : s[j];
    put_b64_group(out, std::uint32_t{encoding_buffer[0]} << 16 | b2 << 8 | s[j + 2 - held]);
    k = 4;
    echoed += 4;
    if (echoed > base64_line_after) {
      out[k++] = '\n';  // "\r\n" with its CR dropped, as put drops it
      echoed = 0;
    }
    j += 3 - held;
  }
  for (;;) {
    // The groups to the one that takes the count past base64_line_after,
    // as many as the bytes left make, and as many as leave each of them
    // room for itself and a line end
    std::size_t groups = echoed > base64_line_after
                             ? 1
                             : static_cast<std::size_t>((base64_line_after - echoed) / 4 + 1);
    const std::size_t ends_line = groups;
    if ((n - j) / 3 < groups) groups = (n - j) / 3;
    const std::size_t fit = room - k >= 5 ? (room - k - 1) / 4 : 0;
    if (fit < groups) groups = fit;
    if (groups == 0) break;
    const unsigned char* from = s + j;
    char* to = out + k;
    std::size_t g = 0;
#if defined(__x86_64__)
    // Sixteen groups a step where the processor has the wide paths
    if (wide_paths) {
      for (; g + 16 <= groups && n - j - 3 * g >= 64; g += 16, from += 48, to += 64) {
        b64_groups_wide(from, to);
      }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Two groups a step from one load of eight bytes, while the span has them
      std::size_t pairs = (groups - g) / 2;
      const std::size_t left = n - j - 3 * g;
      const std::size_t loads = left >= 8 ? (left - 8) / 6 + 1 : 0;
      if (loads < pairs) pairs = loads;
      for (const std::size_t paired = g + 2 * pairs; g < paired; g += 2, from += 6, to += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, from, 8);
        x = __builtin_bswap64(x);
        const auto first = static_cast<std::uint32_t>(x >> 40);
        const auto second = static_cast<std::uint32_t>(x >> 16) & 0xFFFFFF;
        const std::uint64_t chars = std::uint64_t{base64_words[first >> 12]} |
                                    std::uint64_t{base64_words[first & 4095]} << 16 |
                                    std::uint64_t{base64_words[second >> 12]} << 32 |
                                    std::uint64_t{base64_words[second & 4095]} << 48;
        std::memcpy(to, &chars, 8);
      }
    }
    for (; g < groups; ++g, from += 3, to += 4) {
      put_b64_group(to, std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2]);
    }
    j += 3 * groups;
    k += 4 * groups;
    echoed += static_cast<int>(4 * groups);
    if (groups == ends_line) {
      out[k++] = '\n';
      echoed = 0;
    }
  }
  if (j != i) encoding_filled = 0;
  encoding_echoed = echoed;
  commit_output(k);
  return j - i;
}

void encoder::encode_bytes(const unsigned char* s, std::size_t n) {
  if (encoding == encoding_t::unencoded) {
    resort_to_errno(putmem(reinterpret_cast<const char*>(s), n) == EOF, msg::error_encoding,
                    EX_IOERR);
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t k = encoding == encoding_t::base64 ? b64_run(s, i, n) : qp_run(s, i, n);
    i += k;
    if (encoding == encoding_t::base64 && n - i < static_cast<std::size_t>(3 - encoding_filled)) {
      // Too few to end a group: held, as encode_b64 holds each
      while (i < n) encoding_buffer[encoding_filled++] = s[i++];
      return;
    }
    // Whatever needs a decision, or a flush, goes the byte way.
    if (k == 0 && i < n) encode_byte(s[i++]);
  }
}

// ---- the conversion into UTF-8

// Bytes collected one at a time go to the conversion in stretches of this many.
inline constexpr std::size_t transcode_stretch = 512;

void encoder::transcode_held() {
  if (transcode_in_.empty()) return;
  transcode_out_.clear();
  transcoding->convert(transcode_in_, transcode_out_);
  transcode_in_.clear();
  unsettled_ = true;
  encode_bytes(reinterpret_cast<const unsigned char*>(transcode_out_.data()),
               transcode_out_.size());
}

void encoder::settle() {
  transcode_held();
  if (!unsettled_) return;
  transcode_out_.clear();
  transcoding->finish(transcode_out_);
  unsettled_ = false;
  encode_bytes(reinterpret_cast<const unsigned char*>(transcode_out_.data()),
               transcode_out_.size());
}

void encoder::transcode_char(int c) {
  if (c == EOF) {
    settle();
    encode_byte(EOF);
    return;
  }
  transcode_in_ += static_cast<char>(c);
  if (transcode_in_.size() >= transcode_stretch) transcode_held();
}

void encoder::encode_span(const unsigned char* s, std::size_t n) {
  if (transcoding == nullptr) return encode_bytes(s, n);
  transcode_held();
  transcode_out_.clear();
  transcoding->convert(std::string_view(reinterpret_cast<const char*>(s), n), transcode_out_);
  unsettled_ = true;
  encode_bytes(reinterpret_cast<const unsigned char*>(transcode_out_.data()),
               transcode_out_.size());
}

void encoder::encode_verbatim(int c) {
  if (transcoding != nullptr) settle();
  encode_byte(c);
}

void encoder::end_transcoding() {
  transcoding = nullptr;
  transcode_in_.clear();
  unsettled_ = false;
}

void encoder::encode_string(const char* s) {
  for (; *s != '\0'; ++s) encodechar(static_cast<unsigned char>(*s));
}

}  // namespace trailmarker
