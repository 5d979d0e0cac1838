// Writing the read part with replacements applied, the whole-buffer
// actions, and the search for a string with pos_of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

using marked_output = test::buffer_state;

struct entry {
  int start, end;
  const char* text;
};

struct replacement_case {
  const char* name;
  std::vector<entry> entries;  // in the order recorded
  const char* out;
};

// Entries are applied in order of their starts whatever order they were
// recorded in; equal starts go by index.
TEST_F(marked_output, replacements_apply_in_start_order_with_ties_by_index) {
  const replacement_case cases[] = {
      {"recorded in reverse", {{6, 8, "Y"}, {1, 3, "X"}}, "0X345Y89"},
      {"tie, empty range first", {{2, 2, "A"}, {2, 4, "B"}}, "01AB456789"},
      {"tie, empty range second", {{2, 4, "B"}, {2, 2, "A"}}, "01BA456789"},
      {"deletion", {{3, 5, nullptr}}, "01256789"},
      {"empty range, no text", {{3, 3, nullptr}}, "0123456789"},
      {"whole read part", {{0, 10, "new"}}, "new"},
      {"echoed text loses its CRs", {{0, 1, "\r\n"}}, "\n123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    fill_buffer("0123456789");
    stream_buffer& b = buf();
    b.read_buffer();
    for (const auto& e : c.entries) b.add_replacement(e.start, e.end, e.text);
    b.echo_lookbehind();
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
    EXPECT_EQ(b.filled(), 0);
    EXPECT_EQ(b.replacements(), 0);
    EXPECT_FALSE(b.marked());
  }
}

TEST_F(marked_output, nothing_read_writes_nothing_and_keeps_the_entries) {
  fill_buffer("abcdef");
  stream_buffer& b = buf();
  EXPECT_EQ(b.add_replacement(1, 2, "X"), 0);
  b.echo_lookbehind();
  EXPECT_EQ(output(), "");
  EXPECT_EQ(b.replacements(), 1);
  EXPECT_EQ(b.filled(), 6);
}

// encode_replacements writes through the encoder up to the end of the last
// range only; the rest of the read part stays buffered.
TEST_F(marked_output, encode_replacements_stops_after_the_last_range) {
  std::string data;
  for (int i = 0; i < 60; ++i) data += static_cast<char>('a' + i % 26);
  hold(data.substr(0, 50), data.substr(50));
  enc().set_encoding(encoding_t::quoted_printable);
  buf().add_replacement(30, 35, "B=");
  buf().add_replacement(10, 20, "=A");
  buf().encode_replacements();
  EXPECT_EQ(output(), data.substr(0, 10) + "=3DA" + data.substr(20, 10) + "B=3D");
  EXPECT_EQ(buf().read_position(), 15);
  EXPECT_EQ(buffered(), data.substr(35));
  EXPECT_EQ(buf().replacements(), 0);

  // An empty range with no text: only the text before it goes.
  reset_all();
  hold("abcde", "fg");
  buf().add_replacement(3, 3, nullptr);
  buf().encode_replacements();
  EXPECT_EQ(output(), "abc");
  EXPECT_EQ(buffered(), "defg");
  EXPECT_EQ(buf().read_position(), 2);
}

TEST_F(marked_output, whole_buffer_actions) {
  hold("ab", "cdef");  // echo_buffer writes the unread part too
  buf().add_replacement(4, 5, "E");
  buf().echo_buffer();
  EXPECT_EQ(output(), "abcdEf");
  EXPECT_EQ(buf().filled(), 0);

  // skip_buffer keeps the entries and a mark just past the last byte.
  reset_all();
  fill_buffer("abc");
  stream_buffer& b = buf();
  b.add_replacement(0, 1, "x");
  b.set_mark(3);
  b.skip_buffer();
  EXPECT_EQ(output(), "");
  EXPECT_EQ(b.filled(), 0);
  EXPECT_TRUE(b.marked());
  EXPECT_EQ(b.mark_position(), 0);
  EXPECT_EQ(b.replacements(), 1);
  fill_buffer("abc");
  b.set_mark(2);
  b.skip_buffer();
  EXPECT_FALSE(b.marked());

  // encode_to_mark encodes the bytes before the mark, entries untouched.
  reset_all();
  hold("a=cde", "f");
  enc().set_encoding(encoding_t::quoted_printable);
  buf().set_mark(3);
  buf().add_replacement(3, 4, "x");
  buf().encode_to_mark();
  EXPECT_EQ(output(), "a=3Dc");
  EXPECT_EQ(buf().mark_position(), 0);
  EXPECT_TRUE(buf().marked());
  EXPECT_EQ(buf().read_position(), 2);
  EXPECT_EQ(buf().replacements(), 1);
}

struct pos_case {
  const char* name;
  const char* buffer;
  const char* text;
  int from, to;
  int found;
};

constexpr pos_case pos_cases[] = {
    {"empty text", "0123", "", 100, 0, 100},
    {"plain find", "0123ab", "ab", 0, 6, 4},
    {"failed candidate first", "aXabY", "ab", 0, 5, 2},
    {"occurrence before from", "ab0ab", "ab", 1, 5, 3},
    {"starts at to - 1, runs past to", "0123abc789", "abc", 0, 5, 4},
    {"starts at to", "0123abc789", "abc", 0, 4, -1},
    {"to == from, starts there", "0123ab", "ab", 4, 4, 4},
    {"to == from, differs", "0123ab", "ab", 3, 3, -1},
    {"buffer ends mid-occurrence", "0123ab", "abc", 0, 6, -1},
    {"to <= from, run of first bytes leads on", "aaaab", "ab", 0, 0, 3},
    {"to <= from, run broken", "aaxab", "ab", 0, 0, -1},
    {"run past to after a failed candidate", "0aab", "ab", 0, 2, 2},
};

TEST_F(marked_output, pos_of) {
  for (const auto& c : pos_cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    const std::string held = c.buffer;
    hold(held.substr(0, 1), held.substr(1));
    EXPECT_EQ(buf().pos_of(c.text, c.from, c.to), c.found);
    EXPECT_EQ(buf().read_position(), 1);
  }
}

TEST_F(marked_output, pos_of_across_disk_and_memory) {
  const int at = test::shunted - 3;  // half on disk, half in memory
  std::string data = test::sample(test::full + 500);
  data.replace(static_cast<std::size_t>(at), 6, "MARKER");
  fill_across_disk(data);
  stream_buffer& b = buf();
  ASSERT_EQ(b.on_disk(), test::shunted);
  EXPECT_EQ(b.pos_of("MARKER", 0, b.filled()), at);
  EXPECT_EQ(b.pos_of("MARKER", at + 1, b.filled()), -1);
}

}  // namespace
}  // namespace trailmarker
