// tests/support/harness.h - driving the library from memory in unit tests.
//
// A test sets the input with set_input, runs library code, and reads what
// was written with output(); every line logged meanwhile is in log_lines()
// as "warning: text" or "error: text" (errno text appended as " (...)").
// reset_all() returns every module to its state at process start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trailmarker::test {

// reset_all - empty buffer, idle codecs, no replacements, no saved headers,
// no footers, default flags, fresh streams and an empty log
void reset_all();
// set_input - the bytes get() will read (LF becomes CR LF on the way in)
void set_input(std::string_view bytes);
// output - everything written to the output stream since reset_all
std::string output();
// log_lines - every line logged since reset_all
const std::vector<std::string>& log_lines();
// escaped - bytes with CR, LF, TAB and non-printables as \r, \n, \t, \xNN
std::string escaped(std::string_view bytes);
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

// buffered - the bytes buffered from position from to buffer_filled
// (read or not; the disk part included); positions do not move
std::string buffered(int from = 0);

}  // namespace trailmarker::test
