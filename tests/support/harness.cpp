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

void recording_log::write(int priority, const char* message, bool with_errno, int error_number) {
  std::string line = priority == LOG_WARNING ? "warning: " : "error: ";
  line += message;
  if (with_errno) line += std::string(" (") + std::strerror(error_number) + ")";
  lines_.push_back(line);
}

bool failing_sink::write(const unsigned char* from, std::size_t n) {
  const std::size_t k = n < allowed_ ? n : allowed_;
  taken_.append(reinterpret_cast<const char*>(from), k);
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

// layers - what a message walk holds, in the order it makes them
struct harness::layers {
  layers(byte_source& source, byte_sink& sink, log_t& log, const std::string& temporary_directory)
      : warn(&log),
        in(source),
        out(sink),
        enc(out),
        dec(warn),
        buf(in, out, enc, dec, warn, temporary_directory),
        headers(buf, out, warn) {}

  reporter warn;
  input in;
  trailmarker::output out;
  encoder enc;
  decoder dec;
  stream_buffer buf;
  header_block headers;
  std::unique_ptr<text_section> text;
  bool smart = false;
};

harness::harness() { reset_all(); }

harness::~harness() = default;

void harness::set_input(std::string_view bytes) {
  input_bytes_.assign(bytes);
  input_source_ = memory_source(input_bytes_);
  layers_->in.reset_input();
}

std::string harness::output() {
  if (walk_ != nullptr) walk_->out().flush_output_or_exit();
  layers_->out.flush_output_or_exit();
  return output_bytes_;
}

void harness::reset_all(const std::string& temporary_directory) {
  walk_.reset();
  layers_.reset();
  recorder_.clear();
  output_bytes_.clear();
  input_bytes_.clear();
  input_source_ = memory_source(input_bytes_);
  layers_ = std::make_unique<layers>(input_source_, output_sink_, recorder_, temporary_directory);
}

input& harness::in() { return layers_->in; }

trailmarker::output& harness::out() { return layers_->out; }

encoder& harness::enc() { return layers_->enc; }

decoder& harness::dec() { return layers_->dec; }

stream_buffer& harness::buf() { return layers_->buf; }

header_block& harness::headers() { return layers_->headers; }

text_section& harness::text(bool smart) {
  layers& l = *layers_;
  if (l.text == nullptr || l.smart != smart) {
    l.text = std::make_unique<text_section>(l.buf, l.out, l.enc, l.dec, l.headers, l.warn, smart);
    l.smart = smart;
  }
  return *l.text;
}

message_walk& harness::walk(const walk_footers& footers, const run_options& options) {
  walk_.reset();
  walk_ = std::make_unique<message_walk>(input_source_, output_sink_, recorder_, footers, options);
  return *walk_;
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
  set_input(std::string(headers) + "\n");
  layers_->headers.read_and_save_mime_headers();
}

void harness::fill_buffer(std::string_view bytes) {
  set_input(bytes);
  layers_->buf.fill_all();
}

void harness::store_raw(std::string_view bytes) {
  layers_->buf.store_raw(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
}

std::string harness::buffered(int from) {
  stream_buffer& b = layers_->buf;
  std::string s(static_cast<std::size_t>(b.filled() - from), '\0');
  if (s.empty()) return s;
  b.copy_range(from, b.filled(), s.data());
  return s;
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

}  // namespace trailmarker::test
