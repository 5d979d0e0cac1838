// tests/unit/codec/fast_path_test.cpp - the codecs' bulk runs against the
// byte-at-a-time codecs.
//
// encode_span must write what encodechar writes for each byte, and leave the
// same held bytes and line count, also when the write buffer fills in the
// middle of a run (a buffer standing a few bytes short of full) or runs span
// lines (an empty one); with the 64-byte vector paths and without them.  decode_lookahead, with its
// runs, must leave in the ring what decodechar delivers byte by byte, and the same decoder state,
// with the text crossing the ring's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "base/char_io.h"
#include "buffer/stream_buffer.h"
#include "support/harness.h"

namespace trailmarker::test {
namespace {

// text - n bytes mostly of lines of words, with blanks where soft breaks
// fall, lone CRs, "=", NUL, 0xFF and escapes of either case
std::string text(std::mt19937& rng, int n) {
  static const std::string pieces[] = {"word",
                                       " ",
                                       "\t",
                                       "\r\n",
                                       "=",
                                       "=3D",
                                       "=3d",
                                       "=\r\n",
                                       "=4",
                                       "= ",
                                       std::string(1, '\0'),
                                       "\xff",
                                       "\r",
                                       "QUJD",
                                       "Zm9v",
                                       "YQ==",
                                       "x",
                                       std::string(60, 'a'),
                                       "  \r\n"};
  std::string s;
  while (static_cast<int>(s.size()) < n) s += pieces[rng() % std::size(pieces)];
  s.resize(static_cast<std::size_t>(n));
  return s;
}

using CodecFastPath = fresh_state;

TEST_F(CodecFastPath, encode_span_writes_what_encodechar_writes) {
  std::mt19937 rng(7);
  for (const encoding_t e :
       {encoding_t::unencoded, encoding_t::quoted_printable, encoding_t::base64}) {
    for (int round = 0; round < 600; ++round) {
      // Even rounds: the write buffer is left this many bytes short of full
      // by a line written first, so that it fills inside the runs; every
      // fourth, each shortfall up to 149 in turn, where a run must stop.
      const std::size_t room = round % 4 == 0   ? static_cast<std::size_t>(round / 4 % 150)
                               : round % 2 == 0 ? rng() % 700
                                                : io_buffer_size;
      const std::string before =
          room == io_buffer_size ? "" : std::string(io_buffer_size - room - 1, 'f') + "\n";
      const std::string prefix = text(rng, static_cast<int>(rng() % 80));
      const std::string body = text(rng, static_cast<int>(rng() % 600));
      // Byte by byte, then encode_span without and with the vector paths
      // (where the processor has them).
      std::string outputs[3];
      int filled[3], echoed[3];
      const int ways = has_wide_paths() ? 3 : 2;
      for (int way = 0; way < ways; ++way) {
        const bool bulk = way != 0;
        reset_all();
        wide_paths = way == 2;
        putmem(before.data(), before.size());
        encoding = e;
        for (char c : prefix) encodechar(static_cast<unsigned char>(c));
        const auto* p = reinterpret_cast<const unsigned char*>(body.data());
        std::size_t i = 0;
        while (i < body.size()) {  // spans of random sizes, as the ring hands them out
          const std::size_t k = std::min<std::size_t>(1 + rng() % 300, body.size() - i);
          if (bulk) {
            encode_span(p + i, k);
          } else {
            for (std::size_t j = 0; j < k; ++j) encodechar(p[i + j]);
          }
          i += k;
        }
        filled[way] = encoding_filled;
        echoed[way] = encoding_echoed;
        const bool line_start = at_line_start();
        finish_encoding();
        outputs[way] = output().substr(before.size()) + (line_start ? "|start" : "|inside");
      }
      SCOPED_TRACE(escaped(prefix) + " | " + escaped(body));
      for (int way = 1; way < ways; ++way) {
        SCOPED_TRACE(way == 2 ? "vector paths" : "block paths");
        EXPECT_EQ(escaped(outputs[0]), escaped(outputs[way]));
        EXPECT_EQ(filled[0], filled[way]);
        EXPECT_EQ(echoed[0], echoed[way]);
      }
    }
  }
  wide_paths = has_wide_paths();
}

TEST_F(CodecFastPath, decode_lookahead_leaves_what_decodechar_delivers) {
  std::mt19937 rng(11);
  for (const encoding_t e :
       {encoding_t::unencoded, encoding_t::quoted_printable, encoding_t::base64}) {
    for (int round = 0; round < 400; ++round) {
      const std::string prefix = text(rng, static_cast<int>(rng() % 8));
      const std::string range = text(rng, static_cast<int>(rng() % 300)) + "\r\n";
      const int offset = static_cast<int>(mem_buffer_size - 1 - rng() % 40);
      // Byte by byte: what each byte delivers, less what it takes back.
      reset_all();
      decoding = e;
      for (char c : prefix) (void)decodechar(static_cast<unsigned char>(c));
      std::string expected;
      bool takes_back_too_much = false;
      for (char c : range) {
        const decode_t d = decodechar(static_cast<unsigned char>(c));
        if (d.r > static_cast<int>(expected.size())) takes_back_too_much = true;
        if (takes_back_too_much) break;
        expected.resize(expected.size() - static_cast<std::size_t>(d.r));
        for (int x : {d.c1, d.c2, d.c3}) {
          if (x != EOF) expected += static_cast<char>(x);
        }
      }
      if (takes_back_too_much) continue;  // blanks of the prefix: an internal error either way
      const int state[] = {decoding_filled, decoding_white, decoding_buffer[1]};
      // In the ring, with the runs.
      reset_all();
      decoding = e;
      for (char c : prefix) (void)decodechar(static_cast<unsigned char>(c));
      start_ring_at(offset);
      store_raw(range);
      decode_lookahead();
      SCOPED_TRACE(escaped(prefix) + " | " + escaped(range));
      EXPECT_EQ(escaped(buffered()), escaped(expected));
      EXPECT_EQ(mem_buffer_filled, static_cast<int>(expected.size()));
      EXPECT_EQ(decoding_filled, state[0]);
      EXPECT_EQ(decoding_white, state[1]);
      if (decoding_filled == 2) {
        EXPECT_EQ(decoding_buffer[1], state[2]);
      }
    }
  }
}

}  // namespace
}  // namespace trailmarker::test
