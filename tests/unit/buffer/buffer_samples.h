// tests/unit/buffer/buffer_samples.h - sample data and a fixture for the
// buffer and decoder tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "buffer/store.h"
#include "support/harness.h"

namespace trailmarker::test {

inline constexpr int full = mem_buffer_full_at;
inline constexpr int shunted = mem_buffer_full_at - shunt_keep;  // bytes one shunt moves to disk

// sample - n bytes running through every value but CR and LF (0 and 0xFF
// included), so that get() and put() pass them unchanged
inline std::string sample(int n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n));
  for (int v = 0; static_cast<int>(s.size()) < n; v = (v + 1) % 256) {
    if (v != '\r' && v != '\n') s += static_cast<char>(v);
  }
  return s;
}

inline std::string slice(const std::string& s, int from, int n) {
  return s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
}

// memory_wraps_at - with the ring started here, the memory part that one
// shunt leaves begins `before_end` bytes before the ring's end
inline constexpr int memory_wraps_at(int before_end) {
  return (2 * mem_buffer_size - before_end - shunted) % mem_buffer_size;
}

// fill_across_disk - buffer data (more than full) with a disk part and a
// memory part that wraps 1000 bytes after its start
inline void fill_across_disk(const std::string& data) {
  start_ring_at(memory_wraps_at(1000));
  fill_buffer(data);
}

// exit_case - a run that ends the process with a status and a message
struct exit_case {
  const char* name;
  void (*run)();
  int status;
  const char* message;
};

// expect_exits_leaving_no_file - each case, run as main runs the filter
// (with the removal of the temporary file registered at exit), ends with
// its status and message, and leaves no temporary file behind
template <std::size_t n>
void expect_exits_leaving_no_file(const exit_case (&cases)[n]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::atexit(remove_disk_buffer);
          c.run();
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), c.message);
    EXPECT_TRUE(temporary_files().empty());
  }
}

// fresh_state - every module as at process start, and a fresh working
// directory where the temporary file is created and no file may be left
class fresh_state : public testing::Test {
 protected:
  void SetUp() override { reset_all(); }

  void TearDown() override { reset_all(); }

  temp_directory dir;
};

}  // namespace trailmarker::test
