// Character I/O: LF seen as CR LF on the way in, every CR dropped on the way
// out, and the failure results of get, put and putstr.
#include "base/char_io.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

struct char_io_test : test::fresh_state {
  std::vector<int> all_of_input(std::string_view bytes) {
    reset_all();
    set_input(bytes);
    return all_of_input();
  }

  // all_of_input - what get hands out from here to the end, and once more
  std::vector<int> all_of_input() {
    std::vector<int> seen;
    for (int c = get(); c != EOF; c = get()) seen.push_back(c);
    seen.push_back(get());  // EOF again: the end stays the end
    return seen;
  }
};

struct get_case {
  const char* name;
  std::string_view in;
  std::vector<int> seen;
};

TEST_F(char_io_test, get_line_ends_and_bytes) {
  const get_case cases[] = {
      {"LF becomes CR LF", "a\nb", {'a', '\r', '\n', 'b', EOF}},
      {"CR LF input keeps its CR", "a\r\nb", {'a', '\r', '\r', '\n', 'b', EOF}},
      {"no line end added", "a", {'a', EOF}},
      {"final LF", "a\n", {'a', '\r', '\n', EOF}},
      {"empty input", "", {EOF}},
      {"byte 255 is not the end", "\xff\n", {255, '\r', '\n', EOF}},
      {"NUL is a byte", std::string_view("\0x", 2), {0, 'x', EOF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_of_input(c.in), c.seen);
    EXPECT_TRUE(input_ended());
    EXPECT_FALSE(input_failed());
  }
}

TEST_F(char_io_test, a_failed_read_is_final_and_not_the_end) {
  test::failing_source failing("a\n", EIO);
  source = &failing;
  reset_input();
  EXPECT_EQ(all_of_input(), (std::vector<int>{'a', '\r', '\n', EOF}));
  EXPECT_TRUE(input_failed());
  EXPECT_FALSE(input_ended());
  source = &input;
}

TEST_F(char_io_test, put_drops_cr_and_eof_and_writes_every_other_byte) {
  EXPECT_NE(put('\r'), EOF);
  EXPECT_NE(put(EOF), EOF);
  EXPECT_EQ(put('a'), 'a');
  EXPECT_EQ(put(255), 255);
  EXPECT_EQ(put(0), 0);
  EXPECT_EQ(output(), std::string("a\xff\0", 3));
}

TEST_F(char_io_test, putstr_writes_lines_without_cr) {
  EXPECT_EQ(putstr("one\r\ntwo\r\n\xff end"), 0);
  EXPECT_EQ(putstr(""), 0);
  EXPECT_EQ(output(), "one\ntwo\n\xff end");
}

// A sink that refuses every write, behind a write buffer already full, so
// that the next byte written makes it flush.
struct refusing_output : test::fresh_state {
  void SetUp() override {
    fresh_state::SetUp();
    sink = &refusing;
    ASSERT_EQ(putmem(std::string(io_buffer_size, 'x').data(), io_buffer_size), 0);
  }

  void TearDown() override {
    sink = &output_sink;
    fresh_state::TearDown();
  }

  test::failing_sink refusing{EBADF};
};

TEST_F(refusing_output, put_of_cr_or_eof_still_succeeds) {
  EXPECT_NE(put('\r'), EOF);
  EXPECT_NE(put(EOF), EOF);
  EXPECT_EQ(put('a'), EOF);
}

TEST_F(refusing_output, putstr_reports_the_failed_write) {
  EXPECT_EQ(putstr("ab"), EOF);
  EXPECT_EQ(putstr("\r"), 0);  // nothing to write, nothing fails
  // The failure is not forgotten: the flush at the end reports it.
  const outcome o = test::failure_of([&] { flush_output_or_exit(); });
  EXPECT_EQ(o.status, EX_IOERR);
  EXPECT_STREQ(o.message, "error echoing");
  EXPECT_TRUE(refusing.taken.empty());
}

}  // namespace
}  // namespace trailmarker
