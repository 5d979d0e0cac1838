// tests/unit/codec/fast_path_test.cpp - the codecs' bulk runs against the
// byte-at-a-time codecs.
//
// encode_span must write what encodechar writes for each byte, and leave the
// same held bytes and line count, also when the write buffer fills in the
// middle of a run (a buffer standing a few bytes short of full) or runs span
// lines (an empty one); with the 64-byte vector paths and without them.
// The decoding walk, decoding each stored line in place with its runs, must
// leave in the ring what decodechar delivers byte by byte, and what the
// decoder still holds, with the text crossing the ring's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "base/char_io.h"
#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/codec/ring_walk.h"

namespace trailmarker::test {
namespace {

// text - n bytes mostly of lines of words, with blanks where soft breaks
// fall, lone CRs, "=", NUL, 0xFF and escapes of either case
std::string sample_text(std::mt19937& rng, int n) {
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
      const std::string prefix = sample_text(rng, static_cast<int>(rng() % 80));
      const std::string body = sample_text(rng, static_cast<int>(rng() % 600));
      // Byte by byte, then encode_span without and with the vector paths
      // (where the processor has them).
      std::string outputs[3];
      int filled[3], echoed[3];
      const int ways = has_wide_paths() ? 3 : 2;
      for (int way = 0; way < ways; ++way) {
        const bool bulk = way != 0;
        reset_all();
        enc().set_wide_paths(way == 2);
        out().putmem(before.data(), before.size());
        enc().set_encoding(e);
        for (char c : prefix) enc().encodechar(static_cast<unsigned char>(c));
        const auto* p = reinterpret_cast<const unsigned char*>(body.data());
        std::size_t i = 0;
        while (i < body.size()) {  // spans of random sizes, as the ring hands them out
          const std::size_t k = std::min<std::size_t>(1 + rng() % 300, body.size() - i);
          if (bulk) {
            enc().encode_span(p + i, k);
          } else {
            for (std::size_t j = 0; j < k; ++j) enc().encodechar(p[i + j]);
          }
          i += k;
        }
        filled[way] = enc().probe().filled;
        echoed[way] = enc().probe().echoed;
        const bool line_start = out().at_line_start();
        enc().finish_encoding();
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
}

TEST_F(CodecFastPath, decoding_in_the_ring_leaves_what_decodechar_delivers) {
  std::mt19937 rng(11);
  for (const encoding_t e :
       {encoding_t::unencoded, encoding_t::quoted_printable, encoding_t::base64}) {
    for (int round = 0; round < 400; ++round) {
      const std::string prefix = sample_text(rng, static_cast<int>(rng() % 8));
      const std::string range = sample_text(rng, static_cast<int>(rng() % 300)) + "\r\n";
      const int offset = static_cast<int>(mem_buffer_size - 1 - rng() % 40);
      // Byte by byte: what each byte delivers, less what it takes back.
      reset_all();
      dec().start(e);
      for (char c : prefix) (void)dec().decodechar(static_cast<unsigned char>(c));
      std::string expected;
      bool takes_back_too_much = false;
      for (char c : range) {
        const decode_t d = dec().decodechar(static_cast<unsigned char>(c));
        if (d.r > static_cast<int>(expected.size())) takes_back_too_much = true;
        if (takes_back_too_much) break;
        expected.resize(expected.size() - static_cast<std::size_t>(d.r));
        for (int x : {d.c1, d.c2, d.c3}) {
          if (x != EOF) expected += static_cast<char>(x);
        }
      }
      if (takes_back_too_much) continue;  // blanks of the prefix: an internal error either way
      // What the decoder holds at the end, as the end of the section gives it
      expected += delivered(dec().finish_decoding());
      // In the ring, with the runs.
      reset_all();
      dec().start(e);
      for (char c : prefix) (void)dec().decodechar(static_cast<unsigned char>(c));
      SCOPED_TRACE(escaped(prefix) + " | " + escaped(range));
      EXPECT_EQ(escaped(walk_in_ring(*this, e, range, offset, false)), escaped(expected));
      EXPECT_EQ(buf().probe().memory - (shunt_keep + 1), static_cast<int>(expected.size()));
    }
  }
}

// The 64-byte vector paths take the same lines as the 16-byte ones and
// report them alike, whatever limits the caller sets: text that is mostly
// clean quoted-printable (whole blocks at once) with now and then a byte a
// line decides on alone, lines beginning with the byte that stops the run,
// little room, lines too long right after a block taken at once.
TEST_F(CodecFastPath, wide_and_narrow_decode_lines_ahead_alike) {
  if (!has_wide_paths()) GTEST_SKIP() << "no 64-byte vector paths on this processor";
  std::mt19937 rng(23);
  static const std::string pieces[] = {
      "the ", "word", "=C3=A9", "=E2=82=AC", "=3d",   "=\n",
      "\n",   "\n\n", "\n-",    "=20\n",     "x=\n-", std::string(150, 'a'),
      "\r",   "=4",   "  \n",   "=\n\n",     " ",     "="};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const std::size_t odd =
        round % 2 == 0 ? 12 : std::size(pieces);  // pieces[12..] only some rounds
    while (in.size() < 200 + rng() % 3000) in += pieces[rng() % odd];
    const std::size_t longest = round % 5 == 0   ? 2 + rng() % 200
                                : round % 5 == 1 ? 130 + rng() % 100
                                                 : 130 + rng() % 3000;
    const std::size_t room = longest + 3 + rng() % (round % 3 == 0 ? 200 : 5000);
    const int stop = rng() % 3 == 0 ? '-' : rng() % 5 == 0 ? '\r' : -1;
    lines_decoded got[2];
    std::string bytes[2];
    for (const bool wide : {false, true}) {
      reset_all();
      dec().start(encoding_t::quoted_printable);
      dec().set_wide_paths(wide);
      std::string out(room + decode_slack, '\0');
      got[wide] = dec().decode_lines_ahead(reinterpret_cast<const unsigned char*>(in.data()),
                                           in.size(), reinterpret_cast<unsigned char*>(out.data()),
                                           room, longest, stop);
      bytes[wide] = out.substr(0, got[wide].written);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", longest " << longest << ", room "
                                      << room << ", stop " << stop << ": " << escaped(in));
    ASSERT_EQ(escaped(bytes[1]), escaped(bytes[0]));
    ASSERT_EQ(got[1].taken, got[0].taken);
    ASSERT_EQ(got[1].lines, got[0].lines);
    ASSERT_EQ(got[1].last_start, got[0].last_start);
    ASSERT_EQ(got[1].last_written, got[0].last_written);
  }
}

}  // namespace
}  // namespace trailmarker::test
