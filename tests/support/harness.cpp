// tests/support/harness.cpp - memory streams, a log recorder, state reset.
#include "support/harness.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "buffer/marked_output.h"
#include "buffer/scanning.h"
#include "buffer/store.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/command_line.h"
#include "driver/diagnostics.h"
#include "driver/footer_files.h"
#include "mime/header_block.h"

namespace trailmarker::test {

static std::vector<std::string> lines;
static std::string input_bytes;
static std::FILE* in = nullptr;
static std::FILE* out = nullptr;
static char* out_data = nullptr;
static std::size_t out_size = 0;

static void recording_sink(int priority, bool with_errno, const char* message) {
  std::string line = priority == LOG_WARNING ? "warning: " : "error: ";
  line += message;
  if (with_errno) line += std::string(" (") + std::strerror(errno) + ")";
  lines.push_back(line);
  std::fprintf(stderr, "%s\n", line.c_str());  // death tests match on stderr
}

void set_input(std::string_view bytes) {
  if (in != nullptr) std::fclose(in);
  input_bytes.assign(bytes);
  // fmemopen of an empty buffer is refused by some libcs; /dev/null serves.
  in = input_bytes.empty() ? std::fopen("/dev/null", "r")
                           : fmemopen(input_bytes.data(), input_bytes.size(), "r");
  input_stream = in;
}

std::string output() {
  std::fflush(out);
  return std::string(out_data, out_size);
}

const std::vector<std::string>& log_lines() { return lines; }

void reset_all() {
  lines.clear();
  log_sink = recording_sink;
  reset_buffer();
  reset_char_io();
  if (out != nullptr) std::fclose(out);
  std::free(out_data);
  out_data = nullptr;
  out_size = 0;
  out = open_memstream(&out_data, &out_size);
  output_stream = out;
  set_input("");
  buffer_char = EOF;
  callback_save = nullptr;
  callback_compare = nullptr;
  callback_match = 0;
  callback_int = 0;
  callback_bool = false;
  replacements_count = 0;
  encoding = encoding_t::unencoded;
  encoding_filled = encoding_echoed = 0;
  decoding = encoding_t::unencoded;
  decoding_filled = decoding_white = 0;
  free_saved_mime_headers();
  mime_bad = false;
  free_footers();
  smart_footer = false;
  html_mime_footer = false;
}

std::string escaped(std::string_view bytes) {
  std::string s;
  for (char ch : bytes) {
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

static bool take_all() { return true; }

void read_headers(std::string_view headers) {
  reset_all();
  set_input(std::string(headers) + "\n");
  read_and_save_mime_headers();
}

void fill_buffer(std::string_view bytes) {
  set_input(bytes);
  fill(take_all, when_full_t::shunt);
}

void store_raw(std::string_view bytes) {
  for (char ch : bytes) {
    *mem_buffer_next_fill = static_cast<unsigned char>(ch);
    if (++mem_buffer_next_fill == mem_buffer_end) mem_buffer_next_fill = mem_buffer_start;
    ++mem_buffer_filled;
    ++buffer_filled;
  }
}

void start_ring_at(int offset) {
  if (buffer_filled != 0) std::abort();
  mem_buffer_next_empty = mem_buffer_next_fill = mem_buffer_start + offset;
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
  if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) std::abort();
  path_ = templ;
}

temp_directory::~temp_directory() {
  if (chdir(previous_.c_str()) != 0) std::abort();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string buffered(int from) {
  std::string s(static_cast<std::size_t>(buffer_filled - from), '\0');
  if (s.empty()) return s;
  callback_save = s.data();
  callback_int = buffer_filled - from;
  look(saving_n_chars, from, false);
  callback_save = nullptr;
  return s;
}

}  // namespace trailmarker::test
