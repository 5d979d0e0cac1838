// tests/support/harness.cpp - memory ends, a log recorder, state reset.
#include "support/harness.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace trailmarker::test {

// Stands the library's message state between strings in memory: input comes from a copied string,
// output gathers in another, and log lines collect in a vector. The harness constructor wires in
// these three ends, and reset_all puts the state back between runs. Helpers then fill the ring,
// through the library's reader or directly, and copy buffered bytes out. A sink and a source that
// fail with a chosen errno drive the error paths, and failure_of turns a thrown failure into a
// value to compare.
void recording_log::write(int priority, const char* message, bool with_errno, int error_number) {
  std::string line = priority == LOG_WARNING ? "warning: " : "error: ";
  line += message;
  if (with_errno) line += std::string(" (") + std::strerror(error_number) + ")";
  lines.push_back(line);
}

// A write that crosses the limit is taken in part: with 3 allowed and n of 5, three bytes are
// appended and the call fails.
bool failing_sink::write(const unsigned char* from, std::size_t n) {
  const std::size_t k = n < allowed_ ? n : allowed_;
  taken.append(reinterpret_cast<const char*>(from), k);
  allowed_ -= k;
  if (k == n) return true;
  errno = error_;
  return false;
}

std::ptrdiff_t failing_source::read(unsigned char* into, std::size_t n) {
  // Returning -1 rather than 0 makes the reader see a failed read, not the end of input.
  if (given_ == bytes_.size()) {
    errno = error_;
    return -1;
  }
  const std::size_t k = n < bytes_.size() - given_ ? n : bytes_.size() - given_;
  std::memcpy(into, bytes_.data() + given_, k);
  given_ += k;
  return static_cast<std::ptrdiff_t>(k);
}

outcome failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const failure& f) {
    return f.result;
  }
  return outcome{};
}

harness::harness() {
  log = &recorder;
  source = &input;
  sink = &output_sink;
}

void harness::set_input(std::string_view bytes) {
  // The copy lets a caller's temporary string die while the input is still being read.
  input_bytes.assign(bytes);
  input = memory_source(input_bytes);
  reset_input();
}

std::string harness::output() {
  // Bytes may still sit in the write buffer; the flush throws a failure if they cannot be written.
  flush_output_or_exit();
  return output_bytes;
}

void harness::reset_all() {
  recorder.lines.clear();
  reset_buffer();
  reset_io();
  output_bytes.clear();
  set_input("");
  disk_buffer_directory.clear();
  buffer_char = EOF;
  callback_save = nullptr;
  callback_compare = nullptr;
  callback_match = 0;
  count = 0;
  taken_char = EOF;
  after_cr = false;
  matched = false;
  custom_callback = nullptr;
  replacements_count = 0;
  encoding = encoding_t::unencoded;
  encoding_filled = encoding_echoed = 0;
  end_transcoding();
  decoding = encoding_t::unencoded;
  decoding_filled = decoding_white = 0;
  free_saved_mime_headers();
  mime_bad = false;
  plain_footer = html_footer = mime_footer = nullptr;
  forget_plans();
  smart_footer = false;
  html_mime_footer = false;
  nesting_depth = 0;
  warned_too_deep = false;
  report = nullptr;
  parts_seen = 0;
}

std::string escaped(std::string_view bytes) {
  std::string s;
  for (char ch : bytes) {
    // Without the cast a signed char of 0xFF would be -1 and print as eight hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      s += "\\r";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\\') {
      s += "\\\\";
    } else if (c < 32 || c > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

void harness::read_headers(std::string_view headers) {
  reset_all();
  // The added LF forms the empty line: "A: b\n" becomes "A: b\n\n".
  set_input(std::string(headers) + "\n");
  read_and_save_mime_headers();
}

void harness::fill_buffer(std::string_view bytes) {
  set_input(bytes);
  custom_callback = [] { return true; };
  fill(custom, when_full_t::shunt);
  custom_callback = nullptr;
}

void harness::store_raw(std::string_view bytes) {
  for (char ch : bytes) {
    *mem_buffer_next_fill = static_cast<unsigned char>(ch);
    // The fill pointer wraps, but nothing checks for a full ring, so callers must keep the total
    // within its size.
    if (++mem_buffer_next_fill == mem_buffer_end) mem_buffer_next_fill = mem_buffer_start;
    ++mem_buffer_filled;
    ++buffer_filled;
  }
}

void harness::start_ring_at(int offset) {
  // Moving the pointers with bytes held would lose track of them.
  if (buffer_filled != 0) std::abort();
  mem_buffer_next_empty = mem_buffer_next_fill = mem_buffer_start + offset;
}

std::string first_difference(std::string_view a, std::string_view b) {
  if (a == b) return {};
  // If one text is a prefix, i stops at its size: "ab" and "abc" give 2, with "" against "c".
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i) + ": \"" + escaped(a.substr(i, 40)) +
         "\" against \"" + escaped(b.substr(i, 40)) + "\"";
}

std::vector<std::string> temporary_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("trailmarker.")) names.push_back(std::move(name));
  }
  return names;
}

temp_directory::temp_directory() : previous_(std::filesystem::current_path().string()) {
  std::string templ = (std::filesystem::temp_directory_path() / "trailmarker-test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ then holds the real name.
  if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) std::abort();
  path_ = templ;
}

temp_directory::~temp_directory() {
  if (chdir(previous_.c_str()) != 0) std::abort();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string harness::buffered(int from) {
  std::string s(static_cast<std::size_t>(buffer_filled - from), '\0');
  // from may equal buffer_filled, giving an empty string, but must not exceed it.
  if (s.empty()) return s;
  callback_save = s.data();
  // count is overwritten here and not put back.
  count = buffer_filled - from;
  look(saving_n_chars, from, false);
  callback_save = nullptr;
  return s;
}

}  // namespace trailmarker::test
