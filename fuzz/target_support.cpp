// fuzz/target_support.cpp - the targets' fresh state and output capture.
#include "fuzz/target_support.h"

#include <cstdio>
#include <cstdlib>

namespace trailmarker::fuzz {

run_state::run_state() {
  log = &quiet;
  sink = &into;
  source = &nothing;
}

std::string run_state::captured() {
  flush_output_or_exit();
  return written;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace trailmarker::fuzz
