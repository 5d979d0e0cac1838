// The buffer store: front removal and the position model, the disk part,
// filling and the walks at the full boundary, and the temporary file's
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
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "base/char_io.h"
#include "base/diagnostics.h"
#include "buffer/stream_buffer.h"
#include "support/base64_reference.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker {
namespace {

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

// disk_buffer_fd - the descriptor open on the temporary file, found by
// its link (the file is unlinked, so the link ends in " (deleted)"), or -1
int disk_buffer_fd() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    const std::size_t name = target.rfind('/') + 1;
    if (target.compare(name, 12, "trailmarker.") == 0 && target.ends_with(" (deleted)")) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// file_size_after_close - the temporary file's size once the buffer has
// closed it (its writes flushed), through a second descriptor
off_t file_size_after_close(stream_buffer& b) {
  const int fd = dup(disk_buffer_fd());
  if (fd < 0) std::abort();
  b.remove_disk_buffer();

  struct stat st {};

  EXPECT_EQ(fstat(fd, &st), 0);
  close(fd);
  return st.st_size;
}

struct store : test::buffer_state {
  ~store() override {
    if (pipe_read_end >= 0) close(pipe_read_end);
  }

  // make_pipe_of_disk_buffer - the temporary file's descriptor becomes a
  // pipe, which cannot be positioned (its read end stays open, so that no
  // write can raise SIGPIPE)
  void make_pipe_of_disk_buffer() {
    int fds[2];
    const int fd = disk_buffer_fd();
    if (fd < 0 || pipe(fds) != 0) std::abort();
    if (dup2(fds[1], fd) < 0) std::abort();
    close(fds[1]);
    if (pipe_read_end >= 0) close(pipe_read_end);
    pipe_read_end = fds[0];
  }

  int pipe_read_end = -1;
};

TEST_F(store, front_removal_shifts_read_position_and_mark) {
  hold("abc", "def");
  stream_buffer& b = buf();
  b.set_mark(2);
  b.echo_front(1);
  EXPECT_EQ(b.read_position(), 2);
  EXPECT_EQ(b.mark_position(), 1);
  b.echo_front(1);
  EXPECT_EQ(b.mark_position(), 0);
  EXPECT_TRUE(b.marked());
  b.echo_front(1);  // the marked byte: the mark goes with it
  EXPECT_FALSE(b.marked());
  EXPECT_EQ(b.read_position(), 0);
  b.echo_front(1);
  EXPECT_EQ(b.read_position(), 0);  // a read position of 0 stays 0
  EXPECT_FALSE(b.marked());
  EXPECT_EQ(b.filled(), 2);
  EXPECT_EQ(buffered(), "ef");
  EXPECT_EQ(output(), "abcd");
}

// Data shunted to disk comes back in order, disk part first, also when the
// ring wraps while filling and the memory part left behind wraps too.
TEST_F(store, disk_part_then_memory_part_byte_for_byte) {
  const std::string data = sample(full + 3000);
  for (int start : {0, test::memory_wraps_at(1000)}) {
    SCOPED_TRACE(start);
    reset_all();
    stream_buffer& b = buf();
    b.start_ring_at(start);
    fill_buffer(data);
    ASSERT_EQ(b.on_disk(), shunted);
    ASSERT_EQ(b.probe().memory, shunt_keep + 3000);
    ASSERT_EQ(b.filled(), full + 3000);
    if (start != 0) {
      EXPECT_GT(b.probe().ring_empty, b.probe().ring_fill);
    }
    EXPECT_EQ(buffered(), data);

    for (int removed = 0; b.filled() > 0; ++removed) {
      if (removed == shunted) {
        EXPECT_EQ(b.on_disk(), 0);
      }
      b.echo_front(1);
    }
    EXPECT_EQ(test::first_difference(output(), data), "");
    EXPECT_EQ(b.probe().memory, 0);
  }
}

// The temporary file is private to its owner and has no name left from the
// moment it exists.
TEST_F(store, shunt_keeps_the_newest_bytes_and_every_position) {
  const std::string data = sample(full + 10);
  stream_buffer& b = buf();
  store_raw(slice(data, 0, 40000));
  b.read_buffer();
  store_raw(slice(data, 40000, full - 40000));
  b.set_mark(65000);
  EXPECT_FALSE(b.probe().disk_file);  // the 65528th byte is stored normally
  EXPECT_EQ(b.probe().memory, full);

  set_input(slice(data, full, 10));
  ASSERT_TRUE(b.fill_header_line());
  ASSERT_TRUE(b.probe().disk_file);
  EXPECT_EQ(b.on_disk(), shunted);
  EXPECT_EQ(b.probe().memory, shunt_keep + 10);
  EXPECT_EQ(b.filled(), full + 10);
  EXPECT_EQ(b.read_position(), 40000);
  EXPECT_EQ(b.mark_position(), 65000);
  EXPECT_TRUE(b.marked());
  EXPECT_EQ(test::first_difference(buffered(), data), "");

  EXPECT_TRUE(test::temporary_files().empty());
  const int fd = disk_buffer_fd();
  ASSERT_GE(fd, 0);

  struct stat st {};

  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(store, shunt_after_the_disk_part_emptied_appends_behind_old_data) {
  const std::string data = sample(full + 1);
  stream_buffer& b = buf();
  fill_buffer(data);
  b.echo_front(shunted);
  EXPECT_EQ(b.on_disk(), 0);
  // As much again as memory holds, and one byte more: a second shunt
  const std::string more = sample(full - shunt_keep);
  fill_buffer(more);
  EXPECT_EQ(b.on_disk(), shunted);
  EXPECT_EQ(test::first_difference(buffered(), slice(data, shunted, full + 1 - shunted) + more),
            "");
  EXPECT_EQ(file_size_after_close(b), 2 * shunted);
}

// A line longer than memory is streamed through each walk, with memory
// full removing a byte for each byte read (a disk part held before goes
// first): what the walk writes (decoded, for the decoding walk) and what it
// leaves held are everything given, in order, without gap or repeat, and no
// temporary file is made.
TEST_F(store, walks_stream_a_line_longer_than_memory) {
  const std::string line = sample(full + 10);
  for (const walk_t how : {walk_t::echo, walk_t::skip, walk_t::decode}) {
    for (const bool disk : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "walk " << static_cast<int>(how) << ", disk " << disk);
      reset_all();
      stream_buffer& b = buf();
      const std::string before = disk ? sample(full + 1) : "";
      fill_buffer(before);
      ASSERT_EQ(b.on_disk(), disk ? shunted : 0);
      enc().set_encoding(encoding_t::base64);  // only the decoding walk encodes
      set_input(line + "\n--b\nrest\n");
      b.walk_to_line(how, "--b");
      enc().finish_encoding();
      EXPECT_EQ(b.on_disk(), 0);
      EXPECT_EQ(b.probe().disk_file, disk);
      EXPECT_LE(b.probe().memory, full);
      const std::string held = buffered();
      const std::string out = output();
      if (how == walk_t::decode) {
        EXPECT_EQ(b.read_position(), b.filled() - 5);
        EXPECT_EQ(test::first_difference(test::base64_reference(out) + held,
                                         before + line + "\r\n--b\r\n"),
                  "");
      } else {
        EXPECT_EQ(b.read_position(), 0);
        EXPECT_EQ(held, "--b\r\n");
        EXPECT_EQ(test::first_difference(out, how == walk_t::echo ? before + line + "\n" : ""), "");
      }
    }
  }
}

TEST_F(store, filling_at_the_end_of_input_stores_nothing) {
  stream_buffer& b = buf();
  set_input("ab");
  EXPECT_TRUE(b.fill_header_line());  // what is stored is unread
  EXPECT_EQ(buffered(), "ab");
  b.read_buffer();
  EXPECT_FALSE(b.fill_header_line());
  EXPECT_FALSE(b.fill_header_line());
  b.fill_all();
  EXPECT_EQ(b.filled(), 2);
  EXPECT_EQ(output(), "");
}

TEST_F(store, input_below_full_never_creates_a_temporary_file) {
  const std::function<void(stream_buffer&)> ways[] = {
      [](stream_buffer& b) { b.fill_all(); },
      [](stream_buffer& b) { b.fill_header_line(); },
      [](stream_buffer& b) { b.walk_to_line(walk_t::echo, "-"); },
      [](stream_buffer& b) { b.walk_to_line(walk_t::skip, "-"); },
      [](stream_buffer& b) { b.walk_to_line(walk_t::decode, "-"); },
  };
  for (std::size_t way = 0; way < std::size(ways); ++way) {
    SCOPED_TRACE(way);
    reset_all();
    set_input(sample(full - 1));
    ways[way](buf());
    EXPECT_FALSE(buf().probe().disk_file);
    if (way < 2) {
      EXPECT_EQ(buf().probe().memory, full - 1);
      EXPECT_EQ(output(), "");
    }
    EXPECT_TRUE(test::temporary_files().empty());
  }
}

TEST_F(store, remove_disk_buffer_closes_the_file_once) {
  stream_buffer& b = buf();
  b.remove_disk_buffer();  // no file: nothing happens
  fill_buffer(sample(full + 1));
  ASSERT_TRUE(b.probe().disk_file);
  const int fd = disk_buffer_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::temporary_files().empty());
  b.remove_disk_buffer();
  EXPECT_FALSE(b.probe().disk_file);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(test::temporary_files().empty());
  b.remove_disk_buffer();
  EXPECT_TRUE(log_lines().empty());
}

// Each failure ends the run with its message and status, and leaves no
// file behind.
TEST_F(store, failures_end_the_run_with_status_and_leave_no_file) {
  const test::failure_case cases[] = {
      {"normal end", [this] { fill_buffer(sample(full + 1)); }, EX_OK, nullptr},
      {"directory missing",
       [this] {
         reset_all("missing");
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
         buf().echo_front(1);  // the stream turned to reading: every write in the file
         if (ftruncate(disk_buffer_fd(), 0) != 0) std::abort();
         char c;
         buf().copy_range(5000, 5001, &c);
       },
       EX_IOERR, msg::error_reading_temporary},
      {"positioning for a read fails",
       [this] {
         fill_buffer(sample(full + 1));
         make_pipe_of_disk_buffer();
         buf().echo_front(1);
       },
       EX_IOERR, msg::error_seeking_temporary},
      {"positioning to the end fails",
       [this] {
         fill_buffer(sample(full + 1));
         buf().echo_front(1);
         make_pipe_of_disk_buffer();
         fill_buffer(sample(full));  // memory full again: a second shunt
       },
       EX_IOERR, msg::cannot_seek_temporary_end},
      {"input read error",
       [this] {
         test::failing_source failing("", EIO);
         in().reset_input_to(failing);
         buf().fill_header_line();
       },
       EX_IOERR, msg::error_reading_input},
      {"echo write error",  // the write buffer fills and its flush fails
       [this] {
         test::failing_sink failing(EBADF);
         out().reset_output_to(failing);
         set_input(sample(full + static_cast<int>(io_buffer_size) + 1));
         buf().walk_to_line(walk_t::echo, "-");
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
      const char c = buf().probe().disk_file ? 'y' : 'n';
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
