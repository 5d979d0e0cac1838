// fuzz/target_support.cpp - shared reset and output plumbing of the targets.
#include "fuzz/target_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "buffer/marked_output.h"
#include "buffer/scanning.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"

namespace trailmarker::fuzz {

static std::FILE* null_stream = nullptr;
static std::FILE* capture_stream = nullptr;

static void silent_sink(int, bool, const char*) {}

void start_run() {
  log_sink = silent_sink;
  if (null_stream == nullptr) null_stream = std::fopen("/dev/null", "w");
  if (null_stream == nullptr) fail("cannot open /dev/null");
  output_stream = null_stream;
  reset_char_io();
  encoding = encoding_t::unencoded;
  encoding_filled = encoding_echoed = 0;
  decoding = encoding_t::unencoded;
  decoding_filled = decoding_white = 0;
  buffer_char = EOF;
  callback_save = nullptr;
  callback_compare = nullptr;
  callback_match = callback_int = 0;
  callback_bool = false;
  replacements_count = 0;
}

// A fully buffered file stream, as standard output is: the encoder's bulk
// path writes straight into such a stream's buffer.
void capture_output() {
  if (capture_stream == nullptr) {
    capture_stream = std::tmpfile();
    if (capture_stream == nullptr) fail("cannot create a capture file");
    std::setvbuf(capture_stream, nullptr, _IOFBF, 1 << 16);
  }
  std::rewind(capture_stream);
  if (ftruncate(fileno(capture_stream), 0) != 0) fail("cannot empty the capture file");
  output_stream = capture_stream;
  reset_char_io();
}

std::string captured() {
  std::fflush(capture_stream);
  const long size = std::ftell(capture_stream);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::rewind(capture_stream);
  if (std::fread(bytes.data(), 1, bytes.size(), capture_stream) != bytes.size())
    fail("cannot read the capture file back");
  output_stream = null_stream;
  reset_char_io();
  return bytes;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace trailmarker::fuzz
