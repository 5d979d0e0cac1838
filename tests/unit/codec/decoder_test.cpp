// The decoder: quoted-printable and base64 one character at a time, and its
// two drivers over the buffer, decode_lookahead and decoding_until_eol.
#include "codec/decoder.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "buffer/stream_buffer.h"
#include "support/base64_reference.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

using namespace std::literals;

struct decoder_test : test::fresh_state {
  // decode_all - feed the bytes to decodechar as a driver does: take back
  // what it asks, then append what it delivers
  std::string decode_all(encoding_t e, std::string_view in) {
    decoding = e;
    std::string out;
    for (char ch : in) {
      const decode_t d = decodechar(static_cast<unsigned char>(ch));
      out.resize(out.size() - std::min(out.size(), static_cast<std::size_t>(d.r)));
      for (int c : {d.c1, d.c2, d.c3}) {
        if (c == EOF) break;
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  // delivered - the bytes a decoding step delivers
  static std::string delivered(const decode_t& d) {
    std::string out;
    for (int c : {d.c1, d.c2, d.c3}) {
      if (c != EOF) out += static_cast<char>(c);
    }
    return out;
  }
};

// step_case - a named step on the fixture and the message it leads to
struct step_case {
  const char* name;
  std::function<void()> step;
  const char* message;
};

struct decode_case {
  encoding_t encoding;
  std::string_view in, out;
};

constexpr decode_case decode_cases[] = {
    {encoding_t::quoted_printable, "a=3Db", "a=b"},
    {encoding_t::quoted_printable, "a=3db", "a=b"},  // lower case accepted
    {encoding_t::quoted_printable, "=c3=a9=FF", "\xC3\xA9\xFF"},
    {encoding_t::quoted_printable, "==41", "==41"},   // the second "=" starts nothing
    {encoding_t::quoted_printable, "x=\r\ny", "xy"},  // soft line break
    {encoding_t::quoted_printable, "=\r\r\n", "=\r\r\n"},
    {encoding_t::quoted_printable, "=4\r\n", "=4\r\n"},
    {encoding_t::quoted_printable, "=G1 =4G", "=G1 =4G"},
    {encoding_t::quoted_printable, "ab \t\r\n", "ab\r\n"},   // trailing blanks taken back
    {encoding_t::quoted_printable, "a \t=\r\nb", "a \tb"},   // kept before a soft break
    {encoding_t::quoted_printable, "a =20\r\n", "a  \r\n"},  // an encoded blank stays
    {encoding_t::quoted_printable, "a\t\r\n \r\n", "a\r\n\r\n"},
    {encoding_t::base64, "QUJD", "ABC"},
    {encoding_t::base64, "QUI=", "AB"},
    {encoding_t::base64, "QQ==", "A"},
    {encoding_t::base64, "QU\r\nJD", "ABC"},    // a group across a line break
    {encoding_t::base64, "QUI=QUJD", "ABABC"},  // padding ends nothing
    {encoding_t::base64, "Q U!J*D", "ABC"},     // outside the alphabet: skipped
    {encoding_t::base64, "/w==", "\xFF"},
    {encoding_t::base64, "====", ""},      // "=" is never a value
    {encoding_t::base64, "=QUJD", "ABC"},  // nor starts a group
    {encoding_t::base64, "QU=JD", "A"},    // it ends one; "JD" waits for more
    {encoding_t::base64, "QUJ=", "AB"},    // without its second "="
    {encoding_t::unencoded, "a=3D \r\n", "a=3D \r\n"},
};

TEST_F(decoder_test, worked_examples) {
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(test::escaped(c.in));
    reset_all();
    EXPECT_EQ(test::escaped(decode_all(c.encoding, c.in)), test::escaped(c.out));
  }
}

TEST_F(decoder_test, digit_and_alphabet_values) {
  for (auto [c, v] : {std::pair{'0', 0},
                      {'9', 9},
                      {'A', 10},
                      {'F', 15},
                      {'a', 10},
                      {'f', 15},
                      {'G', -1},
                      {'g', -1},
                      {'=', -1}}) {
    EXPECT_EQ(decode_hex(c), v) << c;
  }
  for (auto [c, v] : {std::pair{'A', 0},
                      {'Z', 25},
                      {'a', 26},
                      {'z', 51},
                      {'0', 52},
                      {'9', 61},
                      {'+', 62},
                      {'/', 63},
                      {'=', -1},
                      {'-', -1}}) {
    EXPECT_EQ(decode_64(c), v) << c;
  }
  EXPECT_EQ(decode_64(EOF), -1);
  EXPECT_EQ(decode_64(0xFF), -1);
}

// Lower-case escapes decoded and encoded again come out as the upper-case
// escapes of the same bytes, not as "=3D3d".
TEST_F(decoder_test, lower_case_escapes_come_back_upper_case) {
  set_input("x=3d=c3=a9\n");
  decoding = encoding_t::quoted_printable;
  EXPECT_TRUE(fill(decoding_until_eol, when_full_t::echo));
  EXPECT_EQ(test::escaped(buffered()), "x=\\xC3\\xA9\\r\\n");
  encoding = encoding_t::quoted_printable;
  read_buffer();
  encode_lookbehind();
  finish_encoding();
  EXPECT_EQ(output(), "x=3D=C3=A9\n");
}

// finish_decoding hands back the bytes of a last base64 group without its
// padding, drops an incomplete escape (and a lone base64 character, with
// one warning a section) and leaves the decoder idle, so nothing of it
// reaches the next section.
TEST_F(decoder_test, finish_decoding_ends_what_is_pending) {
  struct finish_case {
    encoding_t encoding;
    std::string_view before, delivered, after, out;
    bool warned;
  };

  constexpr finish_case cases[] = {
      {encoding_t::base64, "QU", "A", "QUJD", "ABC", false},
      {encoding_t::base64, "QUJDRA", "D", "", "", false},
      {encoding_t::base64, "QUJDREV", "DE", "", "", false},
      {encoding_t::base64, "QUJDR", "", "QUJD", "ABC", true},
      {encoding_t::base64, "Q=R=Q", "", "", "", true},  // three dropped, one warning
      {encoding_t::quoted_printable, "a=", "", "3D", "3D", false},
      {encoding_t::quoted_printable, "a=3", "", "D", "D", false},
      {encoding_t::quoted_printable, "a  ", "", "\r\n", "\r\n", false},  // no blanks left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.before));
    reset_all();
    decode_all(c.encoding, c.before);
    const decode_t d = finish_decoding();
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(delivered(d), c.delivered);
    EXPECT_EQ(decoding_filled, 0);
    EXPECT_EQ(decoding_white, 0);
    EXPECT_EQ(test::escaped(decode_all(c.encoding, c.after)), test::escaped(c.out));
    EXPECT_EQ(log_lines(),
              c.warned ? std::vector<std::string>{"warning: "s + msg::base64_character_dropped}
                       : std::vector<std::string>{});
  }
}

// Base64 in every way the filter decodes it, against a plain decoder that
// shares none of its tables: byte by byte, decode_lookahead in the ring,
// decode_lines_ahead in 16-byte and (where the processor has them) 64-byte
// blocks, and the decoding walk to a delimiter line and to the end of the
// input (batched lines, stored lines and the end of the section).  Groups
// without padding, "=" anywhere, lone characters, bytes outside the
// alphabet, CR LF and bare LF; the cases above, then random text.
TEST_F(decoder_test, base64_every_way_decodes_as_a_plain_decoder_does) {
  std::vector<std::string> texts = {
      "QUJDRA\n", "SGVsbG8gd29ybGQ\n", "====\n", "=QUJD\n", "QU=JD\n",         "QUJDR\n",
      "QQ==QUJD", "QU\nJD\nRA",        "Q\n",    "",        "QUJD\r\nRA==\r\n"};
  static const std::string pieces[] = {"QUJD",
                                       "Zm9v",
                                       "YmFy",
                                       "+/+/",
                                       "QU",
                                       "Q",
                                       "=",
                                       "==",
                                       "\n",
                                       "\r\n",
                                       " ",
                                       "!",
                                       "-",
                                       "\xff",
                                       "\r",
                                       std::string(64, 'A') + "\n",
                                       std::string(90, 'w')};
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) {
    std::string t;
    const std::size_t n = rng() % 500;
    while (t.size() < n) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(test::escaped(text));
    const std::string expected = test::escaped(test::base64_reference(text));
    std::string as_read;  // each LF as the CR LF get hands out
    for (char c : text) {
      if (c == '\n') as_read += '\r';
      as_read += c;
    }

    reset_all();
    const std::string bytes = decode_all(encoding_t::base64, as_read);
    EXPECT_EQ(test::escaped(bytes + delivered(finish_decoding())), expected) << "byte by byte";

    reset_all();
    decoding = encoding_t::base64;
    start_ring_at(mem_buffer_size - 7);
    store_raw(as_read);
    decode_lookahead();
    read_buffer();
    finish_section_decoding();
    EXPECT_EQ(test::escaped(buffered()), expected) << "decode_lookahead";

    const std::string lines = text.empty() || text.back() == '\n' ? text : text + "\n";
    for (const bool wide : {false, true}) {
      if (wide && !has_wide_paths()) continue;
      reset_all();
      decoding = encoding_t::base64;
      wide_paths = wide;
      // Room for every line, however long
      const std::size_t longest = 2 * lines.size() + 2, room = longest + 3 + 2 * lines.size();
      std::string out(room + decode_slack, '\0');
      const lines_decoded r =
          decode_lines_ahead(reinterpret_cast<const unsigned char*>(lines.data()), lines.size(),
                             reinterpret_cast<unsigned char*>(out.data()), room, longest, -1);
      EXPECT_EQ(r.taken, lines.size());
      const std::string got = out.substr(0, r.written) + delivered(finish_decoding());
      EXPECT_EQ(test::escaped(got), expected) << (wide ? "64-byte blocks" : "16-byte blocks");
    }
    wide_paths = has_wide_paths();

    for (const bool delimited : {true, false}) {
      reset_all();
      decoding = encoding = encoding_t::base64;
      set_input(delimited ? lines + "--b\n" : text);
      decode_and_read_to_boundary_encoding_when_full(delimited ? "--b" : "");
      EXPECT_EQ(test::escaped(buffered().substr(0, static_cast<std::size_t>(buffer_read))),
                expected)
          << (delimited ? "walk to a delimiter line" : "walk to the end");
      EXPECT_EQ(test::escaped(buffered(buffer_read)), delimited ? "--b\\r\\n" : "");
      EXPECT_EQ(output(), "");
    }
  }
}

TEST_F(decoder_test, state_outside_the_escape_steps_is_warned_and_dropped) {
  decoding = encoding_t::quoted_printable;
  decoding_filled = 3;
  const decode_t d = decodechar('a');
  EXPECT_EQ(d.c1, EOF);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"warning: "s + msg::decoding_buffer_too_full});
}

// decoding_until_eol as a fill callback, one line per fill; the line ends
// where the input had CR LF, whatever was delivered.
TEST_F(decoder_test, decoding_until_eol_line_by_line) {
  struct line_case {
    encoding_t encoding;
    std::string_view input;
    std::initializer_list<std::string_view> buffered;  // after each fill
  };

  const line_case cases[] = {
      {encoding_t::quoted_printable, "ab \t\nnext\n", {"ab\r\n", "ab\r\nnext\r\n"}},
      {encoding_t::quoted_printable, "a=\nb\n", {"a", "ab\r\n"}},  // a soft break ends a fill
      {encoding_t::base64, "QU\nJD\n", {"", "ABC"}},
      {encoding_t::quoted_printable, "a  ", {"a"}},  // end of input takes the blanks back
      {encoding_t::quoted_printable, "a=", {"a="}},  // and delivers a pending "="
      {encoding_t::quoted_printable, "a=3", {"a=3"}},
      {encoding_t::base64, "QUJDQQ", {"ABCA"}},  // the end of input closes the group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.input));
    reset_all();
    decoding = c.encoding;
    set_input(c.input);
    for (std::string_view expected : c.buffered) {
      after_cr = false;
      fill(decoding_until_eol, when_full_t::echo);
      EXPECT_EQ(test::escaped(buffered()), test::escaped(expected));
    }
    EXPECT_TRUE(log_lines().empty());
  }
}

// Blanks to take back that are no longer in memory, or lie before the read
// position, are left where they are with a warning.
TEST_F(decoder_test, whitespace_take_back_warnings) {
  const step_case cases[] = {
      {"moved to disk", [this] { shunt_to_disk(mem_buffer_filled); },
       msg::whitespace_not_in_memory},
      {"already read", [this] { read_buffer(); }, msg::whitespace_not_unread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    fill_buffer("ab  ");
    decoding = encoding_t::quoted_printable;
    decode_lookahead();  // the two blanks are counted, still to take back
    c.step();
    set_input("\n");
    after_cr = false;
    EXPECT_TRUE(fill(decoding_until_eol, when_full_t::echo));
    EXPECT_EQ(test::escaped(buffered()), "ab  \\r\\n");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"warning: "s + c.message});
  }
}

TEST_F(decoder_test, take_back_clears_a_mark_on_the_removed_text) {
  fill_buffer("ab  ");
  decoding = encoding_t::quoted_printable;
  decode_lookahead();
  buffer_mark = 3;
  buffer_marked = true;
  set_input("\n");
  EXPECT_TRUE(fill(decoding_until_eol, when_full_t::echo));
  EXPECT_EQ(test::escaped(buffered()), "ab\\r\\n");
  EXPECT_FALSE(buffer_marked);
  EXPECT_EQ(buffer_mark, 0);
}

// decode_lookahead rewrites only the unread part, in place, also where the
// ring wraps; the buffer's end follows the decoded text.
TEST_F(decoder_test, decode_lookahead_in_place) {
  start_ring_at(mem_buffer_size - 6);
  fill_buffer("keep=3Dme \n x=41\n");
  buffer_read = 4;
  decoding = encoding_t::quoted_printable;
  decode_lookahead();
  EXPECT_EQ(test::escaped(buffered()), "keep=me\\r\\n xA\\r\\n");
  EXPECT_EQ(buffer_read, 4);
  EXPECT_EQ(mem_buffer_filled, buffer_filled);
  store_raw("Z");  // stored where the decoded text ends
  EXPECT_EQ(test::escaped(buffered()), "keep=me\\r\\n xA\\r\\nZ");
}

// A base64 group begun on an earlier line completes inside the range and
// delivers more bytes than the range has consumed: they come out in order
// and overwrite nothing still to be decoded.
TEST_F(decoder_test, decode_lookahead_group_completed_from_an_earlier_line) {
  struct group_case {
    std::string_view earlier, range, out;
  };

  constexpr group_case cases[] = {
      {"QU\r\n", "JDREVG\r\n", "ABCDEF"},
      {"QU\r\n", "JD", "ABC"},  // the range grows by one byte
      {"Q\r\n", "UJDREVGR0hJ", "ABCDEFGHI"},
      {"QUJ\r\n", "DRE\r\nVG", "ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.range));
    reset_all();
    start_ring_at(mem_buffer_size - 4);  // the range wraps around the ring's end
    decode_all(encoding_t::base64, c.earlier);
    store_raw("> "s + std::string(c.range));
    buffer_read = 2;
    decode_lookahead();
    EXPECT_EQ(test::escaped(buffered()), test::escaped("> "s + std::string(c.out)));
    EXPECT_EQ(mem_buffer_filled, buffer_filled);
    store_raw("Z");
    EXPECT_EQ(buffered().back(), 'Z');
  }
}

// Internal errors end the run with status 70 and their message; the
// temporary file, unlinked when it was made, is never seen in the
// directory, neither after the failure nor once the buffer is closed.
TEST_F(decoder_test, internal_errors_end_the_run_with_status_70) {
  const step_case cases[] = {
      {"unknown encoding",
       [this] {
         decoding = static_cast<encoding_t>(7);
         decodechar('a');
       },
       msg::unknown_encoding},
      {"range starting on disk",
       [this] {
         fill_buffer(test::sample(test::full + 1));
         decoding = encoding_t::quoted_printable;
         decode_lookahead();
       },
       msg::decoding_from_disk},
      {"taking back blanks decoded before the range",
       [this] {
         decode_all(encoding_t::quoted_printable, "  ");
         store_raw("\r\n");
         decode_lookahead();
       },
       msg::removing_more_than_decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    const outcome o = test::failure_of(c.step);
    EXPECT_EQ(o.status, EX_SOFTWARE);
    EXPECT_EQ(o.text(), c.message);
    EXPECT_TRUE(test::temporary_files().empty());
    remove_disk_buffer();
    EXPECT_TRUE(test::temporary_files().empty());
  }
}

}  // namespace
}  // namespace trailmarker
