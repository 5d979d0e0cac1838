// Character I/O: LF seen as CR LF on the way in, every CR dropped on the way
// out, and the failure results of get, put and putstr.
#include "base/char_io.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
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

// writes - a sink that keeps each write's bytes, refusing every write
// once `allowed` bytes are taken
class writes final : public byte_sink {
 public:
  explicit writes(std::size_t allowed) : allowed_(allowed) {}

  bool write(const unsigned char* from, std::size_t n) override {
    if (taken + n > allowed_) {
      errno = ENOSPC;
      return false;
    }
    calls.emplace_back(reinterpret_cast<const char*>(from), n);
    taken += n;
    return true;
  }

  std::vector<std::string> calls;
  std::size_t taken = 0;

 private:
  std::size_t allowed_;
};

// putmem writes the same bytes through the same write calls, with the same
// results, whether the 64-byte path drops the CRs or the runs between them
// go out one by one: from any fill of the write buffer, for text with CR
// LF line ends, with CRs close together or none for longer than the buffer,
// to a sink that takes all or fails part way.
TEST_F(char_io_test, putmem_writes_alike_in_64_byte_steps_and_in_runs) {
  if (!has_wide_paths()) GTEST_SKIP() << "no 64-byte vector paths on this processor";
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    const std::size_t fill = round % 4 == 0 ? io_buffer_size - rng() % 130 : rng() % io_buffer_size;
    const std::size_t spacing = round % 5 == 0 ? 3 * io_buffer_size : 1 + rng() % 120;
    std::string text(rng() % (round % 3 == 0 ? 3 * io_buffer_size : 2000), 'x');
    for (char& c : text) {
      const auto r = rng() % spacing;
      c = r == 0 ? '\r' : r == 1 ? '\n' : static_cast<char>('a' + rng() % 26);
    }
    // Some texts end a 64-byte step exactly, in a line end or its CR
    if (round % 3 == 1 && text.size() >= 64) {
      text.resize(text.size() / 64 * 64);
      const std::size_t odd = round % 2 == 0 ? 0 : 1;
      text[text.size() - 1 - odd] = '\r';
      text[text.size() - 2 + odd] = '\n';
    }
    const std::size_t allowed = round % 2 == 0 ? SIZE_MAX : rng() % (fill + text.size() + 1);
    std::vector<std::string> calls[2];
    int results[2][3] = {};
    bool line_start[2] = {};
    for (const bool wide : {false, true}) {
      reset_all();
      writes sunk(allowed);
      sink = &sunk;
      wide_paths = wide;
      results[wide][0] = putmem(std::string(fill, 'f').data(), fill);
      results[wide][1] = putmem(text.data(), text.size());
      line_start[wide] = at_line_start();
      results[wide][2] = test::failure_of([&] { flush_output_or_exit(); }).status;
      calls[wide] = sunk.calls;
      sink = &output_sink;
    }
    wide_paths = has_wide_paths();
    SCOPED_TRACE(::testing::Message() << "round " << round << ", fill " << fill << ", allowed "
                                      << allowed << ", " << text.size() << " bytes");
    EXPECT_EQ(calls[1], calls[0]);
    EXPECT_EQ(results[1][0], results[0][0]);
    EXPECT_EQ(results[1][1], results[0][1]);
    EXPECT_EQ(results[1][2], results[0][2]);
    EXPECT_EQ(line_start[1], line_start[0]);
  }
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
