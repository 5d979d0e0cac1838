// The decoder: quoted-printable and base64 one character at a time, and the
// buffer's decoding walk that drives it: lines decoded in place in the ring,
// and a line longer than memory decoded byte by byte as it streams.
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
#include "unit/codec/ring_walk.h"

namespace trailmarker {
namespace {

using namespace std::literals;

struct decoder_test : test::fresh_state {
  // decode_all - feed the bytes to decodechar as a driver does: take back
  // what it asks, then append what it delivers
  std::string decode_all(encoding_t e, std::string_view in) {
    dec().start(e);
    std::string out;
    for (char ch : in) {
      const decode_t d = dec().decodechar(static_cast<unsigned char>(ch));
      out.resize(out.size() - std::min(out.size(), static_cast<std::size_t>(d.r)));
      for (int c : {d.c1, d.c2, d.c3}) {
        if (c == EOF) break;
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  // walk_decoding - the decoding walk through the input set, to a line that
  // begins with head or the end
  void walk_decoding(encoding_t e, const char* head = "") {
    dec().start(e);
    buf().walk_to_line(walk_t::decode, head);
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
  walk_decoding(encoding_t::quoted_printable);
  EXPECT_EQ(test::escaped(buffered()), "x=\\xC3\\xA9\\r\\n");
  enc().set_encoding(encoding_t::quoted_printable);
  buf().read_buffer();
  buf().encode_lookbehind();
  enc().finish_encoding();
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
    const decode_t d = dec().finish_decoding();
    EXPECT_EQ(d.r, 0);
    EXPECT_EQ(test::delivered(d), c.delivered);
    EXPECT_EQ(dec().probe().filled, 0);
    EXPECT_EQ(dec().probe().white, 0);
    EXPECT_EQ(test::escaped(decode_all(c.encoding, c.after)), test::escaped(c.out));
    EXPECT_EQ(log_lines(),
              c.warned ? std::vector<std::string>{"warning: "s + msg::base64_character_dropped}
                       : std::vector<std::string>{});
  }
}

// Base64 in every way the filter decodes it, against a plain decoder that
// shares none of its tables: byte by byte, line by line in place where the
// ring wraps (the walk with the oldest bytes on disk, so that no line is
// batched), decode_lines_ahead in 16-byte and (where the processor has
// them) 64-byte blocks, and the decoding walk to a delimiter line and to the
// end of the input (batched lines, stored lines and the end of the section).  Groups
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
    EXPECT_EQ(test::escaped(bytes + test::delivered(dec().finish_decoding())), expected)
        << "byte by byte";

    reset_all();
    EXPECT_EQ(
        test::escaped(test::walk_in_ring(*this, encoding_t::base64, text, mem_buffer_size - 7)),
        expected)
        << "line by line in the ring";

    const std::string lines = text.empty() || text.back() == '\n' ? text : text + "\n";
    for (const bool wide : {false, true}) {
      if (wide && !has_wide_paths()) continue;
      reset_all();
      dec().start(encoding_t::base64);
      dec().set_wide_paths(wide);
      // Room for every line, however long
      const std::size_t longest = 2 * lines.size() + 2, room = longest + 3 + 2 * lines.size();
      std::string out(room + decode_slack, '\0');
      const lines_decoded r = dec().decode_lines_ahead(
          reinterpret_cast<const unsigned char*>(lines.data()), lines.size(),
          reinterpret_cast<unsigned char*>(out.data()), room, longest, -1);
      EXPECT_EQ(r.taken, lines.size());
      const std::string got = out.substr(0, r.written) + test::delivered(dec().finish_decoding());
      EXPECT_EQ(test::escaped(got), expected) << (wide ? "64-byte blocks" : "16-byte blocks");
    }

    for (const bool delimited : {true, false}) {
      reset_all();
      enc().set_encoding(encoding_t::base64);
      set_input(delimited ? lines + "--b\n" : text);
      walk_decoding(encoding_t::base64, delimited ? "--b" : "");
      const int read = buf().read_position();
      EXPECT_EQ(test::escaped(buffered().substr(0, static_cast<std::size_t>(read))), expected)
          << (delimited ? "walk to a delimiter line" : "walk to the end");
      EXPECT_EQ(test::escaped(buffered(read)), delimited ? "--b\\r\\n" : "");
      EXPECT_EQ(output(), "");
    }
  }
}

// A base64 group left held when quoted-printable starts is more than an
// escape holds: warned of, and the byte gives nothing.
TEST_F(decoder_test, state_outside_the_escape_steps_is_warned_and_dropped) {
  decode_all(encoding_t::base64, "QUJ");
  ASSERT_EQ(dec().probe().filled, 3);
  dec().start(encoding_t::quoted_printable);
  const decode_t d = dec().decodechar('a');
  EXPECT_EQ(d.c1, EOF);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"warning: "s + msg::decoding_buffer_too_full});
}

// A line longer than memory is decoded byte by byte as it streams in, the
// oldest bytes written out meanwhile; the line ends where the input had
// CR LF, whatever was delivered, and the end of the input ends what is held.
TEST_F(decoder_test, a_line_longer_than_memory_decodes_as_it_streams) {
  struct line_case {
    encoding_t encoding;
    std::string_view input, out;  // after the long start of the line
  };

  constexpr line_case cases[] = {
      {encoding_t::quoted_printable, "ab \t\nnext\n", "ab\r\nnext\r\n"},
      {encoding_t::quoted_printable, "a=\nb\n", "ab\r\n"},  // a soft break goes on
      {encoding_t::base64, "QU\nJD\n", "ABC"},
      {encoding_t::quoted_printable, "a  ", "a"},  // end of input takes the blanks back
      {encoding_t::quoted_printable, "a=", "a="},  // and delivers a pending "="
      {encoding_t::quoted_printable, "a=3", "a=3"},
      {encoding_t::base64, "QUJDQQ", "ABCA"},  // the end of input closes the group
  };
  // The long start: whole groups in base64, so that what follows decodes as
  // it would alone
  const std::string start(mem_buffer_size + 400, 'Q');
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.input));
    reset_all();
    set_input(start + std::string(c.input));
    walk_decoding(c.encoding);
    const std::string start_out =
        c.encoding == encoding_t::base64 ? test::base64_reference(start) : start;
    const std::string all = output() + buffered();
    ASSERT_TRUE(all.starts_with(start_out)) << test::first_difference(all, start_out);
    EXPECT_EQ(test::escaped(all.substr(start_out.size())), test::escaped(c.out));
    EXPECT_TRUE(log_lines().empty());
  }
}

// Blanks to take back that are no longer in memory (written out as a line
// longer than memory streamed) are left where they are, with a warning.
TEST_F(decoder_test, whitespace_take_back_past_memory_is_warned) {
  const std::string blanks(mem_buffer_size + 100, ' ');
  set_input("a" + blanks + "\n");
  walk_decoding(encoding_t::quoted_printable);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"warning: "s + msg::whitespace_not_in_memory});
  // The blanks written out while the line streamed stay; those in memory go.
  const std::string written = output();
  ASSERT_GT(written.size(), 1U);
  EXPECT_EQ(written.front(), 'a');
  EXPECT_EQ(written.find_first_not_of(' ', 1), std::string::npos);
  EXPECT_EQ(test::escaped(buffered()), "\\r\\n");
}

TEST_F(decoder_test, take_back_clears_a_mark_on_the_removed_text) {
  const std::string line(mem_buffer_full_at, 'x');
  // The mark where the blanks will stand once the line has streamed past
  buf().set_mark(mem_buffer_full_at + 2);
  set_input(line + "  \n");
  walk_decoding(encoding_t::quoted_printable);
  EXPECT_EQ(test::escaped(buffered().substr(buffered().size() - 3)), "x\\r\\n");
  EXPECT_FALSE(buf().marked());
  EXPECT_EQ(buf().mark_position(), 0);
}

// A stored line is decoded in place (a line that begins as the delimiter
// line does is not batched), also where the ring wraps; the buffer's end
// follows the decoded text.
TEST_F(decoder_test, a_stored_line_decodes_in_place) {
  buf().start_ring_at(mem_buffer_size - 6);
  store_raw("keep");
  set_input("=3Dme \n x=41\n");
  walk_decoding(encoding_t::quoted_printable, "=X");
  EXPECT_EQ(test::escaped(buffered()), "keep=me\\r\\n xA\\r\\n");
  EXPECT_EQ(buf().probe().memory, buf().filled());
  store_raw("Z");  // stored where the decoded text ends
  EXPECT_EQ(test::escaped(buffered()), "keep=me\\r\\n xA\\r\\nZ");
}

// A base64 group begun on an earlier line completes inside a stored line and
// delivers more bytes than the line has consumed: they come out in order
// and overwrite nothing still to be decoded.
TEST_F(decoder_test, a_group_completed_from_an_earlier_line) {
  struct group_case {
    std::string_view earlier, line, out;
  };

  constexpr group_case cases[] = {
      {"QU\r\n", "JDREVG\n", "ABCDEF"},
      {"QU\r\n", "JD", "ABC"},  // the line grows by one byte
      {"Q\r\n", "UJDREVGR0hJ", "ABCDEFGHI"},
      {"QUJ\r\n", "DRE\nVG", "ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.line));
    reset_all();
    buf().start_ring_at(mem_buffer_size - 4);  // the line wraps around the ring's end
    decode_all(encoding_t::base64, c.earlier);
    store_raw("> ");
    set_input(c.line);
    // Not batched: the line begins as the delimiter line does.
    const char head[] = {c.line[0], '\x01', '\0'};
    buf().walk_to_line(walk_t::decode, head);
    EXPECT_EQ(test::escaped(buffered()), test::escaped("> "s + std::string(c.out)));
    EXPECT_EQ(buf().probe().memory, buf().filled());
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
         dec().start(static_cast<encoding_t>(7));
         dec().decodechar('a');
       },
       msg::unknown_encoding},
      {"taking back blanks decoded before the line",
       [this] {
         decode_all(encoding_t::quoted_printable, "  ");
         set_input("\n");
         buf().walk_to_line(walk_t::decode, "\r\x01");  // the line is not batched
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
    buf().remove_disk_buffer();
    EXPECT_TRUE(test::temporary_files().empty());
  }
}

}  // namespace
}  // namespace trailmarker
