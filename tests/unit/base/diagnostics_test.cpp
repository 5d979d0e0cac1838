// Failure reporting: which calls log, at which priority, and which failures
// end a run with which status and text.
#include "base/diagnostics.h"

#include <gtest/gtest.h>
#include <sysexits.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;

// capturing_log - keeps each call's arguments as given
struct capturing_log final : log_t {
  struct call {
    int priority;
    bool with_errno;
    std::string message;
  };

  // The unnamed last argument, the error number, is dropped; the message is copied into a string.
  void write(int priority, const char* message, bool with_errno, int) override {
    calls.push_back({priority, with_errno, message});
  }

  std::vector<call> calls;
};

// A test points log at capture when it needs the raw priority and errno flag, which the harness's
// recorder folds into text.
struct diagnostics : test::fresh_state {
  capturing_log capture;
};

TEST_F(diagnostics, a_false_condition_does_nothing) {
  const outcome o = test::failure_of([&] {
    resort_to_exit(false, msg::error_reading_input, 74);
    resort_to_errno(false, msg::error_reading_input, 74);
    warn().resort_to_warning(false, msg::no_boundary_given);
  });
  EXPECT_EQ(o.status, EX_OK);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(diagnostics, warnings_log_and_go_on) {
  warn().resort_to_warning(true, msg::no_boundary_given);
  warn().warning(msg::unexpected_end_of_input);
  EXPECT_EQ(log_lines(),
            (strings{"warning: no boundary given", "warning: unexpected end of input"}));

  reporter(&capture).warning(msg::too_many_mime_headers);
  ASSERT_EQ(capture.calls.size(), 1U);
  EXPECT_EQ(capture.calls[0].priority, LOG_WARNING);
  EXPECT_FALSE(capture.calls[0].with_errno);
  EXPECT_EQ(capture.calls[0].message, "too many MIME headers");
}

// A zero-byte request still gives a byte that may be written (the sanitizer
// build catches a block of none).
TEST_F(diagnostics, alloc_or_exit_of_zero_gives_a_writable_byte) {
  auto* p = static_cast<char*>(alloc_or_exit(0));
  ASSERT_NE(p, nullptr);
  *p = 'x';
  EXPECT_EQ(*p, 'x');
  // The block is released with free, so alloc_or_exit has to hand out malloc-family memory.
  std::free(p);
}

// A failure ends the run with its outcome and logs nothing itself: the
// line is the caller's to write.
TEST_F(diagnostics, resort_to_exit_fails_without_errno_text) {
  outcome o = test::failure_of([&] { resort_to_exit(true, msg::too_many_replacements, 70); });
  EXPECT_EQ(o.status, EX_SOFTWARE);
  EXPECT_EQ(o.text(), "internal error: too many replacements");
  errno = EIO;
  o = test::failure_of([&] { resort_to_exit(true, msg::missing_eol_at_boundary, 70); });
  EXPECT_EQ(o.status, EX_SOFTWARE);
  EXPECT_STREQ(o.message, "internal error: missing eol at section boundary");
  EXPECT_FALSE(o.with_errno);
  EXPECT_EQ(o.text(), "internal error: missing eol at section boundary");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(diagnostics, resort_to_errno_appends_the_system_error) {
  outcome o = test::failure_of([&] {
    errno = EIO;
    resort_to_errno(true, msg::error_reading_input, 74);
  });
  EXPECT_EQ(o.status, EX_IOERR);
  EXPECT_EQ(o.text(), "error reading input (Input/output error)");
  o = test::failure_of([&] {
    errno = ENOENT;
    resort_to_errno(true, msg::error_opening_footer, 66);
  });
  EXPECT_EQ(o.status, EX_NOINPUT);
  EXPECT_STREQ(o.message, "error opening footer file");
  EXPECT_TRUE(o.with_errno);
  EXPECT_EQ(o.error_number, ENOENT);
  EXPECT_TRUE(log_lines().empty());
}

// What failed is named after the fixed text, before the system error; a
// name cannot break the line.
TEST_F(diagnostics, a_failure_names_what_failed) {
  EXPECT_EQ((outcome{EX_NOINPUT, msg::error_opening_footer, true, ENOENT, "footr.txt"}.text()),
            "error opening footer file footr.txt (No such file or directory)");
  EXPECT_EQ(
      (outcome{EX_NOINPUT, msg::error_opening_footer, false, 0, "/dev/null", "not regular"}.text()),
      "error opening footer file /dev/null (not regular)");
  EXPECT_EQ((outcome{EX_USAGE, msg::usage_unknown_long_option, false, 0, "--a\nerr: b\x7f"}.text()),
            "unknown long option --a\\x0Aerr: b\\x7F");
}

TEST_F(diagnostics, out_of_memory_fails_71) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on an impossible size";
#else
  // Half of the largest size_t is 2^63 - 1 bytes on a 64-bit system, more than the address space
  // can give, so the allocation fails without using up memory.
  const outcome o = test::failure_of([&] { alloc_or_exit(static_cast<std::size_t>(-1) / 2); });
  EXPECT_EQ(o.status, EX_OSERR);
  EXPECT_EQ(o.text(), "out of memory");
  EXPECT_TRUE(log_lines().empty());
#endif
}

}  // namespace
}  // namespace trailmarker
