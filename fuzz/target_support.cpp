// fuzz/target_support.cpp - shared reset and output plumbing of the targets.
#include "fuzz/target_support.h"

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
static std::FILE* memory_stream = nullptr;
static char* memory_data = nullptr;
static std::size_t memory_size = 0;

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

void capture_output() {
  memory_stream = open_memstream(&memory_data, &memory_size);
  if (memory_stream == nullptr) fail("cannot open a memory stream");
  output_stream = memory_stream;
  reset_char_io();
}

std::string captured() {
  std::fclose(memory_stream);
  std::string bytes(memory_data, memory_size);
  std::free(memory_data);
  memory_stream = nullptr;
  memory_data = nullptr;
  memory_size = 0;
  output_stream = null_stream;
  reset_char_io();
  return bytes;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace trailmarker::fuzz
