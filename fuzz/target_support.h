// fuzz/target_support.h - what every in-process fuzz target shares: a
// fresh message state for each input, with a silent log and output that is
// thrown away unless captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/byte_io.h"
#include "filter/message_walk.h"

namespace trailmarker::fuzz {

// silent_log - takes every line and keeps none
class silent_log final : public log_t {
 public:
  void write(int, const char*, bool, int) override {}
};

// run_state - the layers a run starts with, reading input and writing into
// memory with a silent log: a message walk as a run starts it (no footers,
// seed 1), and an encoder and a decoder of their own over an output of
// their own for the targets that drive the codecs alone
class run_state {
 public:
  explicit run_state(std::string input = {});
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;

  // walk - the message walk
  message_walk& walk() { return walk_; }

  // enc, dec - the codecs of their own
  encoder& enc() { return enc_; }

  decoder& dec() { return dec_; }

  // captured - everything written so far (what is held is written out)
  std::string captured();

 private:
  silent_log quiet_;
  std::string written_;
  string_sink into_{written_};
  std::string input_;
  memory_source source_{input_};
  output out_{into_};
  encoder enc_{out_};
  decoder dec_{reporter(&quiet_)};
  message_walk walk_;
};

// fail - report a broken property and abort, so the fuzzer keeps the input
[[noreturn]] void fail(const char* what);

}  // namespace trailmarker::fuzz

// The libFuzzer entry point, also called by replay_main.cpp.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
