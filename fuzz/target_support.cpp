// fuzz/target_support.cpp - the targets' fresh state and output capture.
#include "fuzz/target_support.h"

#include <cstdio>
#include <cstdlib>

namespace trailmarker::fuzz {

std::string run_state::captured() {
  walk_.out().flush_output_or_exit();
  out_.flush_output_or_exit();
  return written_;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace trailmarker::fuzz
