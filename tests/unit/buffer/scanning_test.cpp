// The reading operations over what is held: comparisons, the byte at the
// read position, lines, ranges and the search back, in memory (the ring
// wrapped) and across the disk part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

using test::full;
using test::sample;
using test::slice;

using scanning = test::buffer_state;

// Past the buffered data there is nothing to find, and nothing moves.
TEST_F(scanning, past_the_data_nothing_is_found) {
  fill_buffer("abc");
  stream_buffer& b = buf();
  for (const int from : {3, 7}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(b.line_length(from), -1);
    EXPECT_FALSE(b.buffer_begins_with(from, "a"));
    EXPECT_FALSE(b.buffer_heads_case_insensitively(from, "a"));
    EXPECT_EQ(b.pos_of("a", from, from + 5), -1);
    EXPECT_EQ(b.read_position(), 0);
  }
  b.read_buffer();
  EXPECT_EQ(b.char_at_read(), EOF);
  b.skip_buffer();
  EXPECT_EQ(b.filled(), 0);
  b.skip_buffer();  // nothing held: nothing happens
  EXPECT_EQ(b.filled(), 0);
  EXPECT_EQ(b.char_at_read(), EOF);
  EXPECT_EQ(output(), "");
}

TEST_F(scanning, read_line_moves_the_read_position_past_the_line_end) {
  hold("ab", "cd\nef");  // held as ab cd CR LF ef, read up to c
  stream_buffer& b = buf();
  EXPECT_EQ(b.read_position(), 2);
  b.read_line();
  EXPECT_EQ(b.read_position(), 6);  // the LF stopped on counts as read
  EXPECT_EQ(b.char_at_read(), 'e');
  b.read_line();  // no line end: everything held is read
  EXPECT_EQ(b.read_position(), 8);
  EXPECT_TRUE(b.all_read());
}

TEST_F(scanning, comparing_heads) {
  fill_buffer("Content-Type: [x]");

  struct compare_case {
    bool fold;
    int from;
    const char* pattern;
    bool matches;
  };

  constexpr compare_case cases[] = {
      {false, 0, "Content-", true},     {false, 0, "content-", false}, {false, 14, "[x]", true},
      {false, 14, "[x]]", false},  // longer than what is buffered
      {false, 8, "Type", true},         {false, 8, "Types", false},    {false, 99, "", true},
      {true, 0, "cONTENT-tYPE:", true}, {true, 14, "{x}", false},  // only letters fold
      {true, 15, "X]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const bool answer = c.fold ? buf().buffer_heads_case_insensitively(c.from, c.pattern)
                               : buf().buffer_begins_with(c.from, c.pattern);
    EXPECT_EQ(answer, c.matches);
  }
}

// heads_as_written - whether held has pattern at p, letters folded or not
bool heads_as_written(const std::string& held, int p, const std::string& pattern, bool fold) {
  const auto at = static_cast<std::size_t>(p);
  if (at > held.size() || held.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto a = static_cast<unsigned char>(held[at + i]);
    const auto b = static_cast<unsigned char>(pattern[i]);
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (fold ? lower(a) != lower(b) : a != b) return false;
  }
  return true;
}

// The comparisons answer as the text held says, held in memory (compared in
// the ring, which wraps here) or on disk.
TEST_F(scanning, comparisons_answer_as_the_text_held_says) {
  std::string text = "Content-Type: text/PLAIN\r\n\r\nX-y: z" + sample(300);
  for (char& c : text) c = c == '\0' ? '@' : c;  // the patterns are C strings
  for (const bool disk : {false, true}) {
    reset_all();
    if (disk) {
      fill_across_disk(sample(full) + text);
    } else {
      buf().start_ring_at(mem_buffer_size - 20);
      fill_buffer(text);
    }
    const int filled = buf().filled();
    const int base = filled - static_cast<int>(text.size());
    const std::string held = buffered();
    // Every start near the beginning and the end, a few between
    const auto next = [&](int p) {
      return p < base + 40 || p >= filled - 10 ? p + 1 : std::min(p + 37, filled - 10);
    };
    for (int p = base; p < filled + 2; p = next(p)) {
      const std::string here = p < filled ? held.substr(static_cast<std::size_t>(p)) : "";
      std::string patterns[] = {here.substr(0, 1),
                                here.substr(0, 6),
                                here.substr(0, 6) + "?",
                                here.substr(0, 4),
                                "cONTENT-",
                                "\r\n",
                                "x"};
      if (here.size() >= 4) patterns[3][3] ^= 0x20;  // a letter in the other case
      for (const auto& pattern : patterns) {
        if (pattern.empty()) continue;
        for (const bool fold : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "disk " << disk << ", at " << p << ", "
                                            << test::escaped(pattern) << ", fold " << fold);
          const bool answer = fold ? buf().buffer_heads_case_insensitively(p, pattern.c_str())
                                   : buf().buffer_begins_with(p, pattern.c_str());
          EXPECT_EQ(answer, heads_as_written(held, p, pattern.c_str(), fold));  // to a NUL
        }
      }
    }
  }
}

// The byte at the read position, wherever it is held, and EOF past the end.
TEST_F(scanning, char_at_read_in_memory_and_on_disk) {
  const std::string data = sample(2 * full + 500);

  struct at_case {
    const char* name;
    int read;
    bool on_disk;
  };

  constexpr at_case cases[] = {
      {"memory, ring start", 0, false},
      {"memory, before the ring's end", 999, false},
      {"memory, after the ring's end", 1000, false},
      {"disk, its first byte", 0, true},
      {"disk, inside", 40000, true},
      {"disk, its last byte", 2 * test::shunted - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    buf().start_ring_at(mem_buffer_size - 1000);
    // On disk: more than memory holds is stored after the read part, which
    // is shunted to the temporary file
    const int unread = c.on_disk ? static_cast<int>(data.size()) - c.read : 3000;
    hold(slice(data, 0, c.read), slice(data, c.read, unread));
    ASSERT_EQ(buf().read_position(), c.read);
    ASSERT_EQ(buf().on_disk() > c.read, c.on_disk);
    EXPECT_EQ(buf().char_at_read(),
              static_cast<unsigned char>(data[static_cast<std::size_t>(c.read)]));
    EXPECT_EQ(buf().read_position(), c.read);
  }
  fill_buffer("a");
  buf().read_buffer();
  EXPECT_EQ(buf().char_at_read(), EOF);
}

TEST_F(scanning, find_back_carries_the_mark_to_the_nearest_byte) {
  struct back_case {
    int c, from;
    int found;  // -1: none
  };

  constexpr back_case cases[] = {{'b', 5, 1},  {'f', 5, 5},  {'a', 5, 0},
                                 {'z', 5, -1}, {'e', 3, -1}, {'b', 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<char>(c.c) << " from " << c.from);
    reset_all();
    fill_buffer("abcdef");
    stream_buffer& b = buf();
    EXPECT_EQ(b.find_back(c.c, c.from), c.found);
    EXPECT_EQ(b.marked(), c.found >= 0);  // none found: the mark cleared
    EXPECT_EQ(b.mark_position(), c.found >= 0 ? c.found : 0);
    EXPECT_EQ(b.read_position(), 0);
    EXPECT_EQ(b.filled(), 6);
  }
}

// Disk part and a memory part that wraps around the ring's end: every
// operation sees the bytes in order, without gap or repeat, 0xFF as 255.
TEST_F(scanning, across_disk_and_memory_with_the_ring_wrapped) {
  const std::string data = sample(full + 3000);
  const int filled = full + 3000;
  fill_across_disk(data);
  stream_buffer& b = buf();
  const int d = b.on_disk();
  ASSERT_GT(d, 0);
  ASSERT_GT(b.probe().ring_empty, b.probe().ring_fill);  // the memory part wraps

  EXPECT_EQ(test::first_difference(buffered(d - 300), slice(data, d - 300, filled - (d - 300))),
            "");
  EXPECT_EQ(test::first_difference(buffered(), data), "");
  std::string part(1400, '\0');
  b.copy_range(d - 300, d + 1100, part.data());  // from disk, over the ring's end
  EXPECT_EQ(test::first_difference(part, slice(data, d - 300, 1400)), "");

  // Backward from past the ring's wrap over the disk boundary: each byte
  // found where the data has it nearest
  for (const int from : {d + 1099, d + 1000, d + 999, d + 9, d, d - 1, 300}) {
    for (const int back : {0, 1, 5, 100, 253}) {
      const auto want = static_cast<unsigned char>(data[static_cast<std::size_t>(from - back)]);
      SCOPED_TRACE(::testing::Message() << "from " << from << ", byte " << int{want});
      EXPECT_EQ(
          b.find_back(want, from),
          static_cast<int>(data.rfind(static_cast<char>(want), static_cast<std::size_t>(from))));
      EXPECT_TRUE(b.marked());
    }
  }
  EXPECT_EQ(b.find_back(255, d + 1099),
            static_cast<int>(data.rfind('\xff', static_cast<std::size_t>(d + 1099))));
  // A search back over the whole disk part that finds nothing clears the mark.
  EXPECT_EQ(b.find_back(256, 300), -1);
  EXPECT_FALSE(b.marked());
}

TEST_F(scanning, copy_range_and_echo_front_take_as_many_bytes_as_asked) {
  for (const int n : {3, 1}) {
    SCOPED_TRACE(n);
    reset_all();
    fill_buffer("abcdef");
    buf().echo_front(n);
    EXPECT_EQ(output(), slice("abcdef", 0, n));
    EXPECT_EQ(buf().filled(), 6 - n);
    EXPECT_EQ(buffered(), slice("abcdef", n, 6 - n));
  }
  reset_all();
  fill_buffer("abcdef");
  char saved[8] = "xxxxxxx";
  buf().copy_range(1, 10, saved);  // more than buffered: what is held, nothing after it
  EXPECT_STREQ(saved, "bcdefxx");
}

TEST_F(scanning, lines_end_after_cr_lf) {
  set_input("a\r\r\nb");  // buffered as a, CR, CR, LF, b
  EXPECT_TRUE(buf().fill_header_line());
  EXPECT_EQ(test::escaped(buffered()), "a\\r\\r\\n");

  reset_all();
  store_raw("a\nb\r");
  EXPECT_EQ(buf().line_length(0), -1);  // a LF without CR ends no line

  reset_all();
  fill_buffer("ab\ncd\n");
  stream_buffer& b = buf();
  EXPECT_EQ(b.line_length(0), 4);
  EXPECT_EQ(b.line_length(5), 3);
  EXPECT_EQ(b.line_length(8), -1);
  char saved[8] = {};
  b.copy_line(4, saved);
  EXPECT_EQ(test::escaped(saved), "cd\\r\\n");  // the LF is stored before stopping
  EXPECT_EQ(b.read_position(), 0);
}

// The operations that empty the front remove what they name: the read part,
// the part before the mark, everything, the disk part included.
TEST_F(scanning, front_removal_removes_what_each_operation_names) {
  struct removal_case {
    const char* name;
    void (stream_buffer::*action)();
    int read, mark;  // mark -1: none
    int removed;
    bool writes;
  };

  constexpr removal_case cases[] = {
      {"read part", &stream_buffer::echo_lookbehind, 4, -1, 4, true},
      {"nothing read", &stream_buffer::echo_lookbehind, 0, -1, 0, true},
      {"encoded read part", &stream_buffer::encode_lookbehind, 3, 1, 3, true},
      {"to the mark", &stream_buffer::encode_to_mark, 5, 2, 2, true},
      {"mark at 0", &stream_buffer::encode_to_mark, 5, 0, 0, true},
      {"everything", &stream_buffer::skip_buffer, 3, 2, 7, false},
  };
  const std::string data = "abcdefg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    hold(slice(data, 0, c.read), slice(data, c.read, 7 - c.read));
    if (c.mark >= 0) buf().set_mark(c.mark);
    (buf().*c.action)();
    EXPECT_EQ(buf().filled(), 7 - c.removed);
    EXPECT_EQ(output(), c.writes ? slice(data, 0, c.removed) : "");
    EXPECT_EQ(buffered(), slice(data, c.removed, 7 - c.removed));
  }

  reset_all();
  fill_across_disk(sample(full + 100));
  ASSERT_GT(buf().on_disk(), 0);
  buf().skip_buffer();
  EXPECT_EQ(buf().on_disk(), 0);
  EXPECT_EQ(buf().filled(), 0);
  EXPECT_EQ(buf().probe().memory, 0);
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace trailmarker
