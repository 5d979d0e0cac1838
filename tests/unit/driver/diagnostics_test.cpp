// Failure reporting: which calls log, at which priority, with or without
// the system error text, and with which exit status.
#include "driver/diagnostics.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;

// One call of the sink as received, so a test can check the priority and the errno flag, which the
// plain log lines do not show separately.
struct logged {
  int priority;
  bool with_errno;
  std::string message;
};

// Kept at namespace scope because the sink is a plain function and has nowhere else to store what
// it receives. A test clears it before installing the sink.
std::vector<logged> calls;

void capturing_sink(int priority, bool with_errno, const char* message) {
  calls.push_back({priority, with_errno, message});
}

TEST(diagnostics, a_false_condition_does_nothing) {
  test::reset_all();
  // Were the condition ignored, this call would end the whole test process with status 74.
  resort_to_exit(false, msg::error_reading_input, 74);
  resort_to_errno(false, msg::error_reading_input, 74);
  resort_to_warning(false, msg::no_boundary_given);
  EXPECT_TRUE(test::log_lines().empty());
}

TEST(diagnostics, warnings_log_and_go_on) {
  test::reset_all();
  resort_to_warning(true, msg::no_boundary_given);
  warning(msg::unexpected_end_of_input);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(test::log_lines(),
            (strings{"warning: no boundary given", "warning: unexpected end of input"}));

  calls.clear();
  log_sink = capturing_sink;
  warning(msg::too_many_mime_headers);
  // Stops the test here if nothing was captured, since calls[0] would then be out of range.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].priority, LOG_WARNING);
  EXPECT_FALSE(calls[0].with_errno);
  EXPECT_EQ(calls[0].message, "too many MIME headers");
}

TEST(diagnostics, alloc_or_exit_never_returns_null) {
  test::reset_all();
  // The C library may answer a request for zero bytes with null, which must not be taken for
  // exhausted memory.
  void* p = alloc_or_exit(0);
  EXPECT_NE(p, nullptr);
  std::free(p);
}

// In the child the sink reports priority and errno flag, then the process ends.
void capturing_to_stderr(int priority, bool with_errno, const char* message) {
  // A death test's child has its own memory, so entries added to calls there would be lost to the
  // parent. Its stderr is what EXPECT_EXIT matches.
  std::fprintf(stderr, "[%d %d %s]\n", priority, with_errno ? 1 : 0, message);
}

TEST(diagnostics_death, resort_to_exit_logs_an_error_without_errno_text) {
  // The threadsafe style starts the test binary afresh for the child and runs this test again up
  // to the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::reset_all();
  EXPECT_EXIT(resort_to_exit(true, msg::too_many_replacements, 70), testing::ExitedWithCode(70),
              "^error: internal error: too many replacements\n$");
  log_sink = capturing_to_stderr;
  // In the expected text 3 is LOG_ERR and 0 means no errno text was asked for.
  EXPECT_EXIT(resort_to_exit(true, msg::missing_eol_at_boundary, 70), testing::ExitedWithCode(70),
              "\\[3 0 internal error: missing eol at section boundary\\]");
}

TEST(diagnostics_death, resort_to_errno_appends_the_system_error) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::reset_all();
  // Setting errno within the statement puts it in the child right before the call that reads it.
  // The outer parentheses hide the comma from the macro.
  EXPECT_EXIT((errno = EIO, resort_to_errno(true, msg::error_reading_input, 74)),
              testing::ExitedWithCode(74),
              "^error: error reading input \\(Input/output error\\)\n$");
  log_sink = capturing_to_stderr;
  EXPECT_EXIT(resort_to_errno(true, msg::error_opening_footer, 66), testing::ExitedWithCode(66),
              "\\[3 1 error opening footer file\\]");
}

TEST(diagnostics_death, out_of_memory_exits_71) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on an impossible size";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::reset_all();
  // Half the range of size_t, 9223372036854775807 bytes with 64-bit sizes, is more than an
  // allocator can supply, so the failure does not depend on the machine's memory.
  EXPECT_EXIT(alloc_or_exit(static_cast<std::size_t>(-1) / 2), testing::ExitedWithCode(71),
              "^error: out of memory\n$");
#endif
}

}  // namespace
}  // namespace trailmarker
