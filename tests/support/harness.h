// tests/support/harness.h - driving the library from memory in unit tests.
//
// A test fixture is a whole message state (a message_walk) with memory at
// both ends: the test sets the input with set_input, runs library code on
// the fixture's own members, and reads what was written with output();
// every line logged meanwhile is in log_lines() as "warning: text" or
// "error: text" (errno text appended as " (...)").  reset_all() returns
// every layer to its state at the start of a run.  A failure that would end
// a run is caught with failure_of.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/diagnostics.h"
#include "filter/message_walk.h"

namespace trailmarker::test {

// recording_log - keeps every line as "warning: text" or "error: text"
class recording_log final : public log_t {
 public:
  void write(int priority, const char* message, bool with_errno, int error_number) override;
  std::vector<std::string> lines;
};

// failing_sink - takes `allowed` bytes, then fails every write with error
class failing_sink final : public byte_sink {
 public:
  explicit failing_sink(int error, std::size_t allowed = 0) : error_(error), allowed_(allowed) {}

  bool write(const unsigned char* from, std::size_t n) override;
  std::string taken;

 private:
  int error_;
  std::size_t allowed_;
};

// failing_source - gives `bytes`, then fails every read with error
class failing_source final : public byte_source {
 public:
  failing_source(std::string bytes, int error) : bytes_(std::move(bytes)), error_(error) {}

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override;

 private:
  std::string bytes_;
  std::size_t given_ = 0;
  int error_;
};

// failure_of - what run ends with: the failure it throws, or EX_OK
outcome failure_of(const std::function<void()>& run);

// escaped - bytes with CR, LF, TAB and non-printables as \r, \n, \t, \xNN
std::string escaped(std::string_view bytes);
// first_difference - empty when a and b are equal, else where they first
// differ and what stands there in each (escaped, cut short): for texts too
// long to print whole
std::string first_difference(std::string_view a, std::string_view b);
// temporary_files - names of the "trailmarker.*" files in the working directory
std::vector<std::string> temporary_files();

// temp_directory - while alive, the working directory is a fresh empty
// directory; on destruction the old one is entered again and the fresh one
// removed with its contents
class temp_directory {
 public:
  temp_directory();
  ~temp_directory();
  temp_directory(const temp_directory&) = delete;
  temp_directory& operator=(const temp_directory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string previous_, path_;
};

// harness - one message's state with memory at both ends
class harness : public message_walk {
 public:
  harness();

  // reset_all - empty buffer, idle codecs, no replacements, no saved headers,
  // no footers, default flags, fresh streams and an empty log
  void reset_all();
  // set_input - the bytes get() will read (LF becomes CR LF on the way in)
  void set_input(std::string_view bytes);
  // output - everything written since reset_all (what is held is written out)
  std::string output();

  // log_lines - every line logged since reset_all
  const std::vector<std::string>& log_lines() const { return recorder.lines; }

  // read_headers - reset_all, then read one header block (a final LF is
  // added to end it) with read_and_save_mime_headers
  void read_headers(std::string_view headers);
  // fill_buffer - set_input, then read all of it into the buffer under shunt
  // (lines are not examined); buffer_read stays 0
  void fill_buffer(std::string_view bytes);
  // store_raw - append bytes to the buffer as fill stores them, without the LF
  // to CR LF turn of get() and without callbacks
  void store_raw(std::string_view bytes);
  // start_ring_at - with the buffer empty, stand the ring's fill and empty
  // pointers at offset, so that what is stored next wraps around the ring's end
  void start_ring_at(int offset);
  // buffered - the bytes buffered from position from to buffer_filled
  // (read or not; the disk part included); positions do not move
  std::string buffered(int from = 0);

  recording_log recorder;
  std::string input_bytes;
  std::string output_bytes;
  memory_source input{""};
  string_sink output_sink{output_bytes};
};

// fresh_state - a harness as at the start of a run, in a fresh working
// directory where the temporary file is created and no file may be left
class fresh_state : public testing::Test, public harness {
 protected:
  void SetUp() override { reset_all(); }

  void TearDown() override { reset_all(); }

  temp_directory dir;
};

}  // namespace trailmarker::test
