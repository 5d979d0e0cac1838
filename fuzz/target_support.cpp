// fuzz/target_support.cpp - the targets' fresh state and output capture.
#include "fuzz/target_support.h"

#include <cstdio>
#include <cstdlib>

namespace trailmarker::fuzz {

static run_options seeded() {
  run_options o;
  o.seed = 1;
  return o;
}

// walk_ is declared last, so the source, sink and log passed to it are already constructed.
run_state::run_state(std::string input)
    : input_(std::move(input)), walk_(source_, into_, quiet_, walk_footers{}, seeded()) {}

std::string run_state::captured() {
  // The walk and out_ write to one sink, so both are flushed before written_ is copied.
  walk_.out().flush_output_or_exit();
  out_.flush_output_or_exit();
  return written_;
}

void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace trailmarker::fuzz
