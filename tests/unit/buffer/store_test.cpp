// The buffer store: front removal and the position model, the disk part,
// fill at the full boundary under each policy, and the temporary file's
// life: creation, failures, and never a file left to be seen, not even by a
// process killed while it is in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/char_io.h"
#include "base/diagnostics.h"
#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

using namespace std::literals;

using test::full;
using test::sample;
using test::shunted;
using test::slice;

// file_size_limit - while alive, writes to a regular file fail past bytes
// (with SIGXFSZ ignored, so they fail with EFBIG)
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) std::abort();
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
  }

  ~file_size_limit() {
    if (setrlimit(RLIMIT_FSIZE, &old_) != 0) std::abort();
    std::signal(SIGXFSZ, old_handler_);
  }

  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

struct store : test::buffer_state {
  ~store() override {
    if (pipe_read_end >= 0) close(pipe_read_end);
  }

  // fill_n - fill with a callback that takes n bytes and then stops, and
  // goes on at the end marker.  (count is no use as its counter: the
  // echo, encode and discard policies leave the removed byte there.)
  bool fill_n(int n, when_full_t policy) {
    to_take = n;
    custom_callback = [this] { return buffer_char == EOF || --to_take > 0; };
    return fill(custom, policy);
  }

  // fill_counting - fill with a callback that counts its calls in `calls`
  // and gives answer to each
  bool fill_counting(when_full_t policy, bool answer = true) {
    custom_callback = [this, answer] {
      ++calls;
      return answer;
    };
    return fill(custom, policy);
  }

  // disk_buffer_stat - what the temporary file's descriptor refers to
  struct stat disk_buffer_stat() {
    struct stat st {};

    EXPECT_EQ(std::fflush(disk_buffer), 0);
    EXPECT_EQ(fstat(fileno(disk_buffer), &st), 0);
    return st;
  }

  // make_pipe_of_disk_buffer - the temporary file's descriptor becomes a
  // pipe, which cannot be positioned (its read end stays open, so that no
  // write can raise SIGPIPE)
  void make_pipe_of_disk_buffer() {
    int fds[2];
    if (std::fflush(disk_buffer) != 0 || pipe(fds) != 0) std::abort();
    if (dup2(fds[1], fileno(disk_buffer)) < 0) std::abort();
    close(fds[1]);
    if (pipe_read_end >= 0) close(pipe_read_end);
    pipe_read_end = fds[0];
  }

  int to_take = 0;
  int calls = 0;
  int pipe_read_end = -1;
};

TEST_F(store, front_removal_shifts_read_position_and_mark) {
  fill_buffer("abcdef");
  buffer_read = 3;
  buffer_mark = 2;
  buffer_marked = true;
  EXPECT_EQ(remove_front(), 'a');
  EXPECT_EQ(buffer_char, 'a');
  EXPECT_EQ(buffer_read, 2);
  EXPECT_EQ(buffer_mark, 1);
  remove_front();
  EXPECT_EQ(buffer_mark, 0);
  EXPECT_TRUE(buffer_marked);
  EXPECT_EQ(remove_front(), 'c');  // the marked byte: the mark goes with it
  EXPECT_FALSE(buffer_marked);
  EXPECT_EQ(buffer_read, 0);
  remove_front();
  EXPECT_EQ(buffer_read, 0);  // a read position of 0 stays 0
  EXPECT_FALSE(buffer_marked);
  EXPECT_EQ(buffer_filled, 2);
  EXPECT_EQ(buffered(), "ef");
}

// Data shunted to disk comes back in order, disk part first, also when the
// ring wraps while filling and the memory part left behind wraps too.
TEST_F(store, disk_part_then_memory_part_byte_for_byte) {
  const std::string data = sample(full + 3000);
  for (int start : {0, test::memory_wraps_at(1000)}) {
    SCOPED_TRACE(start);
    reset_all();
    start_ring_at(start);
    fill_buffer(data);
    ASSERT_EQ(disk_buffer_filled, shunted);
    ASSERT_EQ(mem_buffer_filled, shunt_keep + 3000);
    ASSERT_EQ(buffer_filled, full + 3000);
    if (start != 0) {
      EXPECT_GT(mem_buffer_next_empty, mem_buffer_next_fill);
    }
    EXPECT_EQ(buffered(), data);

    std::string removed;
    int out_of_range = 0;
    while (buffer_filled > 0) {
      const int c = remove_front();
      if (c < 0 || c > 255) ++out_of_range;
      removed += static_cast<char>(c);
      if (static_cast<int>(removed.size()) == shunted) {
        EXPECT_EQ(disk_buffer_filled, 0);
      }
    }
    EXPECT_EQ(out_of_range, 0);
    EXPECT_EQ(removed, data);
    EXPECT_EQ(mem_buffer_filled, 0);
  }
}

// The temporary file is private to its owner and has no name left from the
// moment it exists.
TEST_F(store, shunt_keeps_the_newest_bytes_and_every_position) {
  const std::string data = sample(full + 10);
  set_input(data);
  ASSERT_TRUE(fill_n(full, when_full_t::shunt));
  EXPECT_EQ(disk_buffer, nullptr);  // the 65528th byte is stored normally
  EXPECT_EQ(mem_buffer_filled, full);
  buffer_read = 40000;
  buffer_mark = 65000;
  buffer_marked = true;

  ASSERT_TRUE(fill_n(1, when_full_t::shunt));
  ASSERT_NE(disk_buffer, nullptr);
  EXPECT_EQ(disk_buffer_filled, shunted);
  EXPECT_EQ(mem_buffer_filled, shunt_keep + 1);
  EXPECT_EQ(buffer_filled, full + 1);
  EXPECT_EQ(buffer_read, 40000);
  EXPECT_EQ(buffer_mark, 65000);
  EXPECT_TRUE(buffer_marked);
  EXPECT_EQ(buffered(), slice(data, 0, full + 1));

  EXPECT_TRUE(test::temporary_files().empty());
  const struct stat st = disk_buffer_stat();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_NE(fcntl(fileno(disk_buffer), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(store, shunt_after_the_disk_part_emptied_appends_behind_old_data) {
  const std::string data = sample(full + 1);
  fill_buffer(data);
  skip_disk_buffer();
  EXPECT_EQ(disk_buffer_filled, 0);
  EXPECT_EQ(disk_buffer_start, shunted);
  shunt_to_disk(100);
  EXPECT_EQ(disk_buffer_start, shunted);
  EXPECT_EQ(disk_buffer_filled, 100);
  EXPECT_EQ(disk_buffer_stat().st_size, shunted + 100);
  EXPECT_EQ(buffered(), slice(data, shunted, full + 1 - shunted));
}

// With the memory part full and nothing on disk, echo, encode and discard
// each remove exactly one byte before reading the next; the byte removed is
// left in taken_char.
TEST_F(store, full_memory_removes_one_byte_per_byte_read) {
  struct policy_case {
    when_full_t policy;
    std::string_view out;  // for the three bytes removed, encoding base64
  };

  constexpr policy_case cases[] = {
      {when_full_t::echo, "\x00\x01\x02"sv},
      {when_full_t::encode, "AAEC"sv},
      {when_full_t::discard, ""sv},
  };
  const std::string data = sample(full + 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    reset_all();
    encoding = encoding_t::base64;
    set_input(data);
    ASSERT_TRUE(fill_n(full + 3, c.policy));
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
    EXPECT_EQ(taken_char, 2);
    EXPECT_EQ(mem_buffer_filled, full);
    EXPECT_EQ(buffered(), slice(data, 3, full));
    EXPECT_EQ(disk_buffer, nullptr);
  }
}

// With a disk part, the whole of it goes first, then one byte of memory.
TEST_F(store, full_memory_with_disk_part_removes_the_disk_part_first) {
  const std::string data = sample(2 * full);
  constexpr int removed = shunted + 1;
  for (when_full_t policy : {when_full_t::echo, when_full_t::encode, when_full_t::discard}) {
    SCOPED_TRACE(static_cast<int>(policy));
    reset_all();
    encoding = encoding_t::base64;
    set_input(data);
    ASSERT_TRUE(fill_n(full + 1, when_full_t::shunt));
    ASSERT_EQ(disk_buffer_filled, shunted);
    // Fill memory up to full, then read one byte more.
    ASSERT_TRUE(fill_n(full - mem_buffer_filled + 1, policy));
    EXPECT_EQ(disk_buffer_filled, 0);
    EXPECT_EQ(mem_buffer_filled, full);
    EXPECT_EQ(buffered(), slice(data, removed, full));
    const std::string out = output();
    switch (policy) {
      case when_full_t::echo:
        EXPECT_EQ(test::first_difference(out, slice(data, 0, removed)), "");
        break;
      case when_full_t::encode:
        EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
        EXPECT_EQ(encoding_filled, removed % 3);  // every byte reached the encoder
        break;
      default: EXPECT_EQ(out, ""); break;
    }
  }
}

TEST_F(store, stop_with_full_memory_reads_nothing) {
  const std::string data = sample(full + 5);
  set_input(data);
  ASSERT_TRUE(fill_n(full, when_full_t::stop));
  calls = 0;
  EXPECT_FALSE(fill_counting(when_full_t::stop));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(buffer_filled, full);
  EXPECT_EQ(get(), static_cast<unsigned char>(data[full]));
}

TEST_F(store, fill_at_end_of_input_calls_the_callback_once_with_the_end_marker) {
  set_input("ab");
  calls = 0;
  EXPECT_FALSE(fill_counting(when_full_t::echo));
  EXPECT_EQ(calls, 3);  // a, b, end marker
  calls = 0;
  EXPECT_FALSE(fill_counting(when_full_t::echo));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer_char, EOF);
  EXPECT_TRUE(fill_counting(when_full_t::echo, false));  // the negation of its answer
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(buffer_filled, 2);
}

TEST_F(store, input_below_full_never_creates_a_temporary_file) {
  for (when_full_t policy : {when_full_t::echo, when_full_t::encode, when_full_t::shunt,
                             when_full_t::discard, when_full_t::stop}) {
    SCOPED_TRACE(static_cast<int>(policy));
    reset_all();
    set_input(sample(full - 1));
    EXPECT_FALSE(fill_counting(policy));
    EXPECT_EQ(disk_buffer, nullptr);
    EXPECT_EQ(mem_buffer_filled, full - 1);
    EXPECT_EQ(output(), "");
    EXPECT_TRUE(test::temporary_files().empty());
  }
}

TEST_F(store, remove_disk_buffer_closes_the_file_once) {
  remove_disk_buffer();  // no file: nothing happens
  fill_buffer(sample(full + 1));
  ASSERT_NE(disk_buffer, nullptr);
  const int fd = fileno(disk_buffer);
  EXPECT_TRUE(test::temporary_files().empty());
  remove_disk_buffer();
  EXPECT_EQ(disk_buffer, nullptr);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(test::temporary_files().empty());
  remove_disk_buffer();
  EXPECT_TRUE(log_lines().empty());
}

// Each failure ends the run with its message and status, and leaves no
// file behind.
TEST_F(store, failures_end_the_run_with_status_and_leave_no_file) {
  const test::failure_case cases[] = {
      {"normal end", [this] { fill_buffer(sample(full + 1)); }, EX_OK, nullptr},
      {"directory missing",
       [this] {
         disk_buffer_directory = "missing";
         fill_buffer(sample(full + 1));
       },
       EX_CANTCREAT, msg::cannot_create_temporary_file},
      {"write refused",
       [this] {
         const file_size_limit limit(2048);
         fill_buffer(sample(full + 1));
       },
       EX_IOERR, msg::error_writing_temporary},
      {"file cut short",
       [this] {
         fill_buffer(sample(full + 1));
         if (std::fflush(disk_buffer) != 0 || ftruncate(fileno(disk_buffer), 0) != 0) std::abort();
         remove_front();
       },
       EX_IOERR, msg::error_reading_temporary},
      {"positioning for a read fails",
       [this] {
         fill_buffer(sample(full + 1));
         make_pipe_of_disk_buffer();
         remove_front();
       },
       EX_IOERR, msg::error_seeking_temporary},
      {"positioning to the end fails",
       [this] {
         fill_buffer(sample(full + 1));
         remove_front();
         make_pipe_of_disk_buffer();
         shunt_to_disk(1);
       },
       EX_IOERR, msg::cannot_seek_temporary_end},
      {"shunting more than memory holds",
       [this] {
         fill_buffer("abc");
         shunt_to_disk(4);
       },
       EX_SOFTWARE, msg::shunting_too_much},
      {"input read error",
       [this] {
         test::failing_source failing("", EIO);
         source = &failing;
         fill_counting(when_full_t::echo);
       },
       EX_IOERR, msg::error_reading_input},
      {"echo write error",  // the write buffer fills and its flush fails
       [this] {
         test::failing_sink failing(EBADF);
         sink = &failing;
         set_input(sample(full + static_cast<int>(io_buffer_size) + 1));
         fill_counting(when_full_t::echo);
       },
       EX_IOERR, msg::error_echoing},
  };
  expect_failures_leaving_no_file(cases);
}

// A process killed while its temporary file is in use leaves no file and
// dies of the signal that killed it.
TEST_F(store, killed_process_leaves_no_file) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      fill_buffer(sample(full + 1));
      const char c = disk_buffer != nullptr ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(test::temporary_files().empty());
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(test::temporary_files().empty());
  }
}

}  // namespace
}  // namespace trailmarker
