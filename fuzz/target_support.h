// fuzz/target_support.h - what every in-process fuzz target shares: a
// fresh message state for each input, with a silent log and output that is
// thrown away unless captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_io.h"
#include "filter/message_walk.h"

namespace trailmarker::fuzz {

// silent_log - takes every line and keeps none
class silent_log final : public log_t {
 public:
  void write(int, const char*, bool, int) override {}
};

// run_state - a message state as a run starts it, writing into `written`
class run_state : public message_walk {
 public:
  run_state();
  // captured - everything written so far (what is held is written out)
  std::string captured();

  silent_log quiet;
  std::string written;
  string_sink into{written};
  memory_source nothing{""};
};

// fail - report a broken property and abort, so the fuzzer keeps the input
[[noreturn]] void fail(const char* what);

}  // namespace trailmarker::fuzz

// The libFuzzer entry point, also called by replay_main.cpp.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
