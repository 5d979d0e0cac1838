// Character I/O: LF seen as CR LF on the way in, every CR dropped on the way
// out, and the failure results of put and putstr.
#include "driver/char_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

std::vector<int> all_of_input(std::string_view bytes) {
  test::reset_all();
  test::set_input(bytes);
  std::vector<int> seen;
  for (int c = get(); c != EOF; c = get()) seen.push_back(c);
  seen.push_back(get());  // EOF again: the end stays the end
  return seen;
}

struct get_case {
  const char* name;
  std::string_view in;
  std::vector<int> seen;
};

TEST(get, line_ends_and_bytes) {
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
  }
}

TEST(put, drops_cr_and_eof_and_writes_every_other_byte) {
  test::reset_all();
  EXPECT_NE(put('\r'), EOF);
  EXPECT_NE(put(EOF), EOF);
  EXPECT_EQ(put('a'), 'a');
  EXPECT_EQ(put(255), 255);
  EXPECT_EQ(put(0), 0);
  EXPECT_EQ(test::output(), std::string("a\xff\0", 3));
}

TEST(putstr, writes_lines_without_cr) {
  test::reset_all();
  EXPECT_EQ(putstr("one\r\ntwo\r\n\xff end"), 0);
  EXPECT_EQ(putstr(""), 0);
  EXPECT_EQ(test::output(), "one\ntwo\n\xff end");
}

// A stream opened for reading refuses every write.
class refusing_output : public testing::Test {
 protected:
  void SetUp() override {
    test::reset_all();
    saved = output_stream;
    refusing = std::fopen("/dev/null", "r");
    ASSERT_NE(refusing, nullptr);
    output_stream = refusing;
  }

  void TearDown() override {
    output_stream = saved;
    std::fclose(refusing);
  }

  std::FILE* saved = nullptr;
  std::FILE* refusing = nullptr;
};

TEST_F(refusing_output, put_of_cr_or_eof_still_succeeds) {
  EXPECT_NE(put('\r'), EOF);
  EXPECT_NE(put(EOF), EOF);
  EXPECT_EQ(put('a'), EOF);
}

TEST_F(refusing_output, putstr_reports_the_failed_write) {
  EXPECT_EQ(putstr("ab"), EOF);
  EXPECT_EQ(putstr("\r"), 0);  // nothing to write, nothing fails
}

}  // namespace
}  // namespace trailmarker
