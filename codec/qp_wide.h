// codec/qp_wide.h - the quoted-printable run of encoder::qp_run, 64 output
// bytes a step with AVX-512 (codec/wide_paths.h): the same bytes written,
// the same line count left, the same places stopped at.
#pragma once

#include <cstddef>

namespace trailmarker {

// What a run took from the span, wrote into the output window, and left
// as the count of characters on the output line.
struct qp_wide_result {
  std::size_t taken = 0;
  std::size_t written = 0;
  int echoed = 0;
};

// qp_wide_run - encode from the n bytes at s, with `echoed` characters on
// the output line and nothing held, into the room bytes at out; call only
// where has_wide_paths() holds.
qp_wide_result qp_wide_run(const unsigned char* s, std::size_t n, char* out, std::size_t room,
                           int echoed);

}  // namespace trailmarker
