// fuzz/target_support.h - what every in-process fuzz target shares: a
// silent log, a null output stream, and the reset of the module state the
// target touches, so that each run starts as a fresh process would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trailmarker::fuzz {

// start_run - silence the log, point output at a null stream, reset the
// codecs, the character I/O, the callback slots and the replacement list
void start_run();
// capture_output - point the output at a fresh capture file until captured()
void capture_output();
// captured - everything written since capture_output; output goes back to
// the null stream
std::string captured();
// fail - report a broken property and abort, so the fuzzer keeps the input
[[noreturn]] void fail(const char* what);

}  // namespace trailmarker::fuzz

// The libFuzzer entry point, also called by replay_main.cpp.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
