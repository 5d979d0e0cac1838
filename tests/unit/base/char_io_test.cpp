// Character I/O: LF seen as CR LF on the way in (and a message saved with
// CR LF read as if it had bare LFs), every CR dropped on the way out, and
// the failure results of get, put and putstr.
#include "base/char_io.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    for (int c = in().get(); c != EOF; c = in().get()) seen.push_back(c);
    seen.push_back(in().get());  // EOF again: the end stays the end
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
      {"CR inside a line", "a\rb\nc", {'a', '\r', 'b', '\r', '\n', 'c', EOF}},
      {"no line end added", "a", {'a', EOF}},
      {"final LF", "a\n", {'a', '\r', '\n', EOF}},
      {"empty input", "", {EOF}},
      {"byte 255 is not the end", "\xff\n", {255, '\r', '\n', EOF}},
      {"NUL is a byte", std::string_view("\0x", 2), {0, 'x', EOF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_of_input(c.in), c.seen);
    EXPECT_TRUE(in().input_ended());
    EXPECT_FALSE(in().input_failed());
  }
}

// reads_of - the bytes in reads of at most `most` bytes
class reads_of final : public byte_source {
 public:
  reads_of(std::string_view bytes, std::size_t most) : bytes_(bytes), most_(most) {}

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override {
    const std::size_t k = std::min({n, most_, bytes_.size()});
    std::memcpy(into, bytes_.data(), k);
    bytes_.remove_prefix(k);
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  std::string_view bytes_;
  std::size_t most_;
};

// Each line decides: every CR LF is a line end as an LF is, whatever the
// lines before it ended in, and a lone CR stays a CR; whatever the reads cut
// between a CR and its LF, and in what the read-ahead shows the bulk paths.
TEST_F(char_io_test, every_cr_lf_is_a_line_end) {
  const get_case cases[] = {
      {"CR LF throughout", "a\r\nb\r\n", {'a', '\r', '\n', 'b', '\r', '\n', EOF}},
      {"lone CR kept", "a\r\nb\rc", {'a', '\r', '\n', 'b', '\r', 'c', EOF}},
      {"CR before CR LF kept", "a\r\nb\r\r\n", {'a', '\r', '\n', 'b', '\r', '\r', '\n', EOF}},
      {"bare LF later", "a\r\nb\nc", {'a', '\r', '\n', 'b', '\r', '\n', 'c', EOF}},
      {"final CR kept", "a\r\nb\r", {'a', '\r', '\n', 'b', '\r', EOF}},
      {"empty first line", "\r\n\r\n", {'\r', '\n', '\r', '\n', EOF}},
      {"CR before the first line end", "a\rb\r\n", {'a', '\r', 'b', '\r', '\n', EOF}},
      {"LF first line, CR LF later", "a\nb\r\n", {'a', '\r', '\n', 'b', '\r', '\n', EOF}},
      {"LF first line, lone CR later",
       "a\nb\rc\n",
       {'a', '\r', '\n', 'b', '\r', 'c', '\r', '\n', EOF}},
      {"no line end at all", "ab\r", {'a', 'b', '\r', EOF}},
  };
  for (const auto& c : cases) {
    for (const std::size_t most :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, io_buffer_size}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << most);
      reset_all();
      reads_of chunked(c.in, most);
      in().reset_input_to(chunked);
      EXPECT_EQ(all_of_input(), c.seen);
      EXPECT_TRUE(in().input_ended());
    }
  }
  // A CR LF cut by a whole read-ahead's worth
  reset_all();
  const std::string a(io_buffer_size - 4, 'a');
  set_input("x\r\n" + a + "\r\nb\r\n");
  std::vector<int> seen = {'x', '\r', '\n'};
  seen.insert(seen.end(), a.begin(), a.end());
  seen.insert(seen.end(), {'\r', '\n', 'b', '\r', '\n', EOF});
  EXPECT_EQ(all_of_input(), seen);
  // The read-ahead holds what get hands out, each LF standing for CR LF.
  reset_all();
  set_input("x\r\nSubject: a\r\n\r\nbody\rline\r\n");
  EXPECT_EQ(in().get(), 'x');
  EXPECT_EQ(in().get(), '\r');
  EXPECT_EQ(in().get(), '\n');
  const unsigned char* window = nullptr;
  const std::size_t n = in().input_window(&window);
  EXPECT_EQ(test::escaped(std::string(reinterpret_cast<const char*>(window), n)),
            test::escaped("Subject: a\n\nbody\rline\n"));
  // A CR held at the end of one input is not carried into the next.
  reset_all();
  set_input("a\r");
  EXPECT_EQ(all_of_input(), (std::vector<int>{'a', '\r', EOF}));
  set_input("\nb");
  EXPECT_EQ(all_of_input(), (std::vector<int>{'\r', '\n', 'b', EOF}));
}

TEST_F(char_io_test, a_failed_read_is_final_and_not_the_end) {
  test::failing_source failing("a\n", EIO);
  in().reset_input_to(failing);
  EXPECT_EQ(all_of_input(), (std::vector<int>{'a', '\r', '\n', EOF}));
  EXPECT_TRUE(in().input_failed());
  EXPECT_FALSE(in().input_ended());
}

TEST_F(char_io_test, put_drops_cr_and_eof_and_writes_every_other_byte) {
  EXPECT_NE(out().put('\r'), EOF);
  EXPECT_NE(out().put(EOF), EOF);
  EXPECT_EQ(out().put('a'), 'a');
  EXPECT_EQ(out().put(255), 255);
  EXPECT_EQ(out().put(0), 0);
  EXPECT_EQ(output(), std::string("a\xff\0", 3));
}

TEST_F(char_io_test, putstr_writes_lines_without_cr) {
  EXPECT_EQ(out().putstr("one\r\ntwo\r\n\xff end"), 0);
  EXPECT_EQ(out().putstr(""), 0);
  EXPECT_EQ(output(), "one\ntwo\n\xff end");
}

// A sink that refuses every write, behind a write buffer already full, so
// that the next byte written makes it flush.
struct refusing_output : test::fresh_state {
  void SetUp() override {
    fresh_state::SetUp();
    out().reset_output_to(refusing);
    ASSERT_EQ(out().putmem(std::string(io_buffer_size, 'x').data(), io_buffer_size), 0);
  }

  void TearDown() override {
    out().reset_output_to(sink());
    fresh_state::TearDown();
  }

  test::failing_sink refusing{EBADF};
};

TEST_F(refusing_output, put_of_cr_or_eof_still_succeeds) {
  EXPECT_NE(out().put('\r'), EOF);
  EXPECT_NE(out().put(EOF), EOF);
  EXPECT_EQ(out().put('a'), EOF);
}

TEST_F(refusing_output, putstr_reports_the_failed_write) {
  EXPECT_EQ(out().putstr("ab"), EOF);
  EXPECT_EQ(out().putstr("\r"), 0);  // nothing to write, nothing fails
  // The failure is not forgotten: the flush at the end reports it.
  const outcome o = test::failure_of([&] { out().flush_output_or_exit(); });
  EXPECT_EQ(o.status, EX_IOERR);
  EXPECT_STREQ(o.message, "error echoing");
  EXPECT_TRUE(refusing.taken().empty());
}

}  // namespace
}  // namespace trailmarker
