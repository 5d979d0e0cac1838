// tests/support/harness.h - driving the library from memory in unit tests.
//
// A test fixture holds every layer of a message's walk with memory at both
// ends: the test sets the input with set_input, drives a layer through its
// public calls, and reads what was written with output(); every line logged
// meanwhile is in log_lines() as "warning: text" or "error: text" (errno
// text appended as " (...)").  reset_all() makes every layer anew, as at the
// start of a run.  A failure that would end a run is caught with failure_of.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

  // lines - every line kept; clear - none kept
  const std::vector<std::string>& lines() const { return lines_; }

  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// failing_sink - takes `allowed` bytes, then fails every write with error
class failing_sink final : public byte_sink {
 public:
  explicit failing_sink(int error, std::size_t allowed = 0) : error_(error), allowed_(allowed) {}

  bool write(const unsigned char* from, std::size_t n) override;

  // taken - what it took before failing
  const std::string& taken() const { return taken_; }

 private:
  std::string taken_;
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

// harness - one message's layers with memory at both ends: the input reads
// the bytes set_input gives, the output writes into output(), every layer
// warns into log_lines().  Each layer is reached through its accessor and
// driven through its public calls; reset_all() makes every layer anew.
class harness {
 public:
  harness();
  ~harness();
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  // reset_all - every layer made anew (an empty buffer, idle codecs, no
  // replacements, no saved headers, no plans), fresh streams, an empty log;
  // the temporary file goes in temporary_directory (empty: the working one)
  void reset_all(const std::string& temporary_directory = {});
  // set_input - the bytes get() will read (LF becomes CR LF on the way in)
  void set_input(std::string_view bytes);
  // output - everything written since reset_all (what is held is written out)
  std::string output();

  // log_lines - every line logged since reset_all
  const std::vector<std::string>& log_lines() const { return recorder_.lines(); }

  // log - the recorder, for code that takes a log_t
  recording_log& log() { return recorder_; }

  // sink - the memory the output writes into
  byte_sink& sink() { return output_sink_; }

  // read_headers - reset_all, then read one header block (a final LF is
  // added to end it) with read_and_save_mime_headers
  void read_headers(std::string_view headers);
  // fill_buffer - set_input, then read all of it into the buffer under shunt
  // (lines are not examined); the read position stays 0
  void fill_buffer(std::string_view bytes);
  // store_raw - append bytes to the buffer as fill stores them, without the LF
  // to CR LF turn of get()
  void store_raw(std::string_view bytes);
  // buffered - the bytes buffered from position from to the end (read or
  // not; the disk part included); positions do not move
  std::string buffered(int from = 0);

  // The layers, as a message walk holds them.
  input& in();
  trailmarker::output& out();
  encoder& enc();
  decoder& dec();
  stream_buffer& buf();
  header_block& headers();
  // text - the text section, smart (markers, old footers removed) or not;
  // made anew when smart changes
  text_section& text(bool smart = false);
  // walk - a message walk over the same memory ends and log, made anew with
  // footers and options (its own buffer and codecs, not the ones above)
  message_walk& walk(const walk_footers& footers, const run_options& options = {});

  reporter warn() { return reporter(&recorder_); }

 private:
  struct layers;

  recording_log recorder_;
  std::string input_bytes_;
  std::string output_bytes_;
  memory_source input_source_{""};
  string_sink output_sink_{output_bytes_};
  std::unique_ptr<layers> layers_;
  std::unique_ptr<message_walk> walk_;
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
