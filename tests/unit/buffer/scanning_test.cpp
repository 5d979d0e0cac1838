// The walks look, lookback and empty, and the callbacks they drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

using test::full;
using test::sample;
using test::slice;

struct scanning : test::buffer_state {
  // collect - from now on the custom callback records every character it is
  // handed and takes up to n of them (any number when n is 0 or less)
  void collect(int n) {
    seen.clear();
    ends_seen = out_of_range = 0;
    custom_callback = [this, n] {
      if (buffer_char == EOF) {
        ++ends_seen;
        return true;
      }
      if (buffer_char < 0 || buffer_char > 255) ++out_of_range;
      seen += static_cast<char>(buffer_char);
      return n <= 0 || static_cast<int>(seen.size()) < n;
    };
  }

  // answering - from now on the custom callback gives answer to everything
  void answering(bool answer) {
    custom_callback = [answer] { return answer; };
  }

  std::string seen;
  int ends_seen = 0;
  int out_of_range = 0;
};

// Past the buffered data only the end marker is handed over, and the walk
// returns the negation of the callback's answer to it.
TEST_F(scanning, walks_past_the_data_hand_over_only_the_end_marker) {
  fill_buffer("abc");
  for (bool a : {true, false}) {
    SCOPED_TRACE(a);
    answering(a);
    EXPECT_EQ(look(custom, 3, false), !a);
    EXPECT_EQ(buffer_char, EOF);
    EXPECT_EQ(look(custom, 7, true), !a);
    EXPECT_EQ(buffer_read, 0);
  }
  skip_buffer();
  collect(0);
  EXPECT_FALSE(empty(custom));
  EXPECT_EQ(ends_seen, 1);
  EXPECT_EQ(seen, "");
  answering(false);
  EXPECT_TRUE(empty(custom));
}

TEST_F(scanning, look_carries_the_read_position_once_it_reaches_it) {
  fill_buffer("abcdef");
  buffer_read = 2;
  callback_match = 'e';
  EXPECT_TRUE(look(until_match, 0, true));
  EXPECT_EQ(buffer_read, 5);  // the character stopped on counts as read
  buffer_read = 2;
  EXPECT_TRUE(look(until_match, 3, true));
  EXPECT_EQ(buffer_read, 2);  // a walk starting beyond it never moves it
  buffer_read = 2;
  callback_match = 'z';
  EXPECT_FALSE(look(until_match, 1, true));
  EXPECT_EQ(buffer_read, 6);
}

TEST_F(scanning, comparing_heads) {
  fill_buffer("Content-Type: [x]");

  struct compare_case {
    callback_t callback;
    int from;
    const char* pattern;
    bool matches;
  };

  constexpr compare_case cases[] = {
      {comparing_head, 0, "Content-", true},
      {comparing_head, 0, "content-", false},
      {comparing_head, 14, "[x]", true},
      {comparing_head, 14, "[x]]", false},  // longer than what is buffered
      {case_insensitively_comparing_head, 0, "cONTENT-tYPE:", true},
      {case_insensitively_comparing_head, 14, "{x}", false},  // only letters fold
      {case_insensitively_comparing_head, 15, "X]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    callback_compare = c.pattern;
    matched = !c.matches;
    look(c.callback, c.from, false);
    EXPECT_EQ(matched, c.matches);
  }
  EXPECT_TRUE(buffer_begins_with(8, "Type"));
  EXPECT_FALSE(buffer_begins_with(8, "Types"));
  EXPECT_TRUE(buffer_begins_with(99, ""));
}

// The comparisons answer as the comparing walk does and leave its last
// character, held in memory (compared in the ring, which wraps here) or on
// disk; a one-character look takes what the walk would take.
TEST_F(scanning, comparisons_end_as_the_comparing_walk_ends) {
  std::string text = "Content-Type: text/PLAIN\r\n\r\nX-y: z" + sample(300);
  for (char& c : text) c = c == '\0' ? '@' : c;  // the patterns are C strings
  for (const bool disk : {false, true}) {
    reset_all();
    if (disk) {
      fill_across_disk(sample(full) + text);
    } else {
      start_ring_at(mem_buffer_size - 20);
      fill_buffer(text);
    }
    const int base = buffer_filled - static_cast<int>(text.size());
    const std::string held = buffered();
    // Every start near the beginning and the end, a few between
    const auto next = [&](int p) {
      return p < base + 40 || p >= buffer_filled - 10 ? p + 1
                                                      : std::min(p + 37, buffer_filled - 10);
    };
    for (int p = base; p < buffer_filled + 2; p = next(p)) {
      const std::string here = p < buffer_filled ? held.substr(static_cast<std::size_t>(p)) : "";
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
        for (const callback_t how : {comparing_head, case_insensitively_comparing_head}) {
          SCOPED_TRACE(::testing::Message() << "disk " << disk << ", at " << p << ", "
                                            << test::escaped(pattern) << ", how " << how);
          callback_compare = pattern.c_str();
          matched = false;
          look(how, p, false);
          const bool walk_matched = matched;
          const int walk_char = buffer_char;
          matched = !walk_matched;
          callback_compare = "left from before";
          const bool answer = how == comparing_head
                                  ? buffer_begins_with(p, pattern.c_str())
                                  : buffer_heads_case_insensitively(p, pattern.c_str());
          EXPECT_EQ(answer, walk_matched);
          EXPECT_EQ(matched, walk_matched);
          EXPECT_EQ(buffer_char, walk_char);
          EXPECT_EQ(callback_compare, nullptr);
        }
      }
      const int read_at = p % 2 == 0 ? p : 0;  // only a look starting there moves it
      buffer_read = read_at;
      taken_char = 'q';
      EXPECT_TRUE(look(one_char, p, true));  // the end marker is taken too
      const int expected = p < buffer_filled ? static_cast<unsigned char>(here[0]) : EOF;
      EXPECT_EQ(buffer_char, expected);
      EXPECT_EQ(taken_char, expected);
      EXPECT_EQ(buffer_read, p < buffer_filled && read_at == p ? p + 1 : read_at);
    }
  }
}

TEST_F(scanning, lookback_carries_the_mark_over_accepted_characters) {
  fill_buffer("abcdef");
  buffer_mark = 5;
  buffer_marked = true;
  callback_match = 'b';
  EXPECT_TRUE(lookback(until_match, 5, true));
  EXPECT_EQ(buffer_mark, 1);  // on the character stopped on
  EXPECT_TRUE(buffer_marked);

  callback_match = 'z';
  buffer_mark = 5;
  EXPECT_FALSE(lookback(until_match, 5, true));
  EXPECT_FALSE(buffer_marked);
  EXPECT_EQ(buffer_mark, 0);

  buffer_marked = true;
  buffer_mark = 5;  // above where the walk starts: it stays
  EXPECT_FALSE(lookback(until_match, 3, true));
  EXPECT_EQ(buffer_mark, 5);
  EXPECT_TRUE(buffer_marked);
  buffer_mark = 3;  // met on the way: it travels from there
  callback_match = 'b';
  EXPECT_TRUE(lookback(until_match, 5, true));
  EXPECT_EQ(buffer_mark, 1);
}

// Disk part and a memory part that wraps around the ring's end: every walk
// hands the characters over in order, without gap or repeat, 0xFF as 255.
TEST_F(scanning, walks_across_disk_and_memory_with_the_ring_wrapped) {
  const std::string data = sample(full + 3000);
  fill_across_disk(data);
  const int d = disk_buffer_filled;
  ASSERT_GT(d, 0);
  ASSERT_GT(mem_buffer_next_empty, mem_buffer_next_fill);

  collect(0);
  EXPECT_FALSE(look(custom, d - 300, false));
  EXPECT_EQ(ends_seen, 1);
  EXPECT_EQ(out_of_range, 0);
  EXPECT_EQ(test::first_difference(seen, slice(data, d - 300, full + 3000 - (d - 300))), "");

  collect(0);
  EXPECT_FALSE(look(custom, 0, false));
  EXPECT_EQ(test::first_difference(seen, data), "");

  // Backward from past the ring's wrap to the disk part.
  collect(1400);
  EXPECT_TRUE(lookback(custom, d + 1099, false));
  std::string forward(seen.rbegin(), seen.rend());
  EXPECT_EQ(test::first_difference(forward, slice(data, d - 300, 1400)), "");
  EXPECT_EQ(out_of_range, 0);

  // The mark travels back over the boundary and stops on the first byte
  // equal to the one 5 bytes into the disk's end.
  buffer_mark = d + 9;
  buffer_marked = true;
  callback_match = static_cast<unsigned char>(data[static_cast<std::size_t>(d - 5)]);
  EXPECT_TRUE(lookback(until_match, d + 9, true));
  EXPECT_EQ(buffer_mark, d - 5);

  // An unstopped backward walk over the disk part clears the mark.
  buffer_mark = 300;
  callback_match = 256;
  EXPECT_FALSE(lookback(until_match, 300, true));
  EXPECT_FALSE(buffer_marked);
}

TEST_F(scanning, counting_callbacks_take_count_characters) {
  struct count_case {
    int count;
    int taken;
  };

  constexpr count_case cases[] = {{3, 3}, {1, 1}, {0, 1}, {-2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    reset_all();
    fill_buffer("abcdef");
    count = c.count;
    EXPECT_TRUE(look(n_chars, 0, true));
    EXPECT_EQ(buffer_read, c.taken);
    count = c.count;
    EXPECT_TRUE(empty(echoing_n_chars));
    EXPECT_EQ(output(), slice("abcdef", 0, c.taken));
    EXPECT_EQ(buffer_filled, 6 - c.taken);
  }
  char saved[8] = {};
  callback_save = saved;
  count = 9;  // more than buffered: the end marker is not stored
  EXPECT_FALSE(look(saving_n_chars, 0, false));
  EXPECT_STREQ(saved, "bcdef");
  EXPECT_EQ(callback_save, saved + 5);
}

TEST_F(scanning, line_callbacks_stop_after_cr_lf) {
  set_input("a\r\r\nb");  // buffered as a, CR, CR, LF, b
  after_cr = false;
  EXPECT_TRUE(fill(until_eol, when_full_t::shunt));
  EXPECT_EQ(test::escaped(buffered()), "a\\r\\r\\n");

  reset_all();
  store_raw("a\nb\r");
  after_cr = false;
  EXPECT_FALSE(look(until_eol, 0, false));  // a LF without CR does not stop it
  EXPECT_FALSE(after_cr);                   // the end marker clears it

  reset_all();
  fill_buffer("ab\ncd\n");
  after_cr = false;
  count = 0;
  EXPECT_TRUE(look(counting_until_eol, 0, false));
  EXPECT_EQ(count, 4);
  count = 0;
  EXPECT_FALSE(look(counting_until_eol, 8, false));
  EXPECT_EQ(count, 1);  // the end marker counts
  char saved[8] = {};
  callback_save = saved;
  after_cr = false;
  EXPECT_TRUE(look(saving_until_eol, 4, false));
  EXPECT_EQ(test::escaped(saved), "cd\\r\\n");  // the LF is stored before stopping
}

// Since front removal shifts the watched value before the callback runs,
// each removal callback removes exactly as many bytes as the value held,
// and one byte when it was already 0.
TEST_F(scanning, removal_callbacks_remove_as_many_bytes_as_the_value_held) {
  struct removal_case {
    const char* name;
    callback_t callback;
    int read, mark;  // mark -1: none
    int removed;
    bool writes;
  };

  constexpr removal_case cases[] = {
      {"lookbehind", echoing_until_no_lookbehind, 4, -1, 4, true},
      {"no lookbehind", echoing_until_no_lookbehind, 0, -1, 1, true},
      {"to the mark", until_start_marked, 5, 2, 2, false},
      {"mark at 0", until_start_marked, 0, 0, 1, false},
      {"no mark: the read part", echoing_until_start_marked, 3, -1, 3, true},
      {"everything", until_no_buffer, 0, -1, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    fill_buffer("abcdefg");
    buffer_read = c.read;
    buffer_marked = c.mark >= 0;
    buffer_mark = c.mark >= 0 ? c.mark : 0;
    EXPECT_TRUE(empty(c.callback));
    EXPECT_EQ(buffer_filled, 7 - c.removed);
    EXPECT_EQ(output(), c.writes ? slice("abcdefg", 0, c.removed) : "");
  }

  reset_all();
  fill_across_disk(sample(full + 100));
  const int on_disk = disk_buffer_filled;
  EXPECT_TRUE(empty(until_no_disk_buffer));
  EXPECT_EQ(disk_buffer_filled, 0);
  EXPECT_EQ(buffer_filled, full + 100 - on_disk);
}

}  // namespace
}  // namespace trailmarker
