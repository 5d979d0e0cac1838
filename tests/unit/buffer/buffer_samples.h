// tests/unit/buffer/buffer_samples.h - sample data and a fixture for the
// buffer and decoder tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "buffer/stream_buffer.h"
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

// failure_case - a run that ends with a status and a message (EX_OK and
// null: it ends normally)
struct failure_case {
  const char* name;
  std::function<void()> run;
  int status;
  const char* message;
};

// buffer_state - a fresh state with the buffer's own setups and checks
class buffer_state : public fresh_state {
 protected:
  // fill_across_disk - buffer data (more than full) with a disk part and a
  // memory part that wraps 1000 bytes after its start
  void fill_across_disk(const std::string& data) {
    buf().start_ring_at(memory_wraps_at(1000));
    fill_buffer(data);
  }

  // hold - the buffer holding read then unread, read up to where they meet
  // (each stored as fill stores it: LF as CR LF, memory shunted when full)
  void hold(const std::string& read, const std::string& unread) {
    fill_buffer(read);
    buf().read_buffer();
    fill_buffer(unread);
  }

  // expect_failures_leaving_no_file - each case, run from a fresh state, ends
  // with its status and message, and no temporary file is to be seen, with
  // the buffer still held or after it is released; the input and output
  // ends are restored after each
  template <std::size_t n>
  void expect_failures_leaving_no_file(const failure_case (&cases)[n]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      reset_all();
      const outcome o = failure_of(c.run);
      EXPECT_EQ(o.status, c.status);
      EXPECT_STREQ(o.message, c.message);
      EXPECT_TRUE(temporary_files().empty());
      reset_all();
      EXPECT_TRUE(temporary_files().empty());
    }
  }
};

}  // namespace trailmarker::test
