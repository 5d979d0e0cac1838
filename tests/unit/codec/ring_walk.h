// tests/unit/codec/ring_walk.h - what a decoding step delivers, and the
// buffer's decoding walk made to decode every line in place in the ring, for
// the codec tests.
#pragma once

#include <string>
#include <string_view>

#include "buffer/stream_buffer.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker::test {

// delivered - the bytes a decoding step delivers
inline std::string delivered(const decode_t& d) {
  std::string out;
  for (int c : {d.c1, d.c2, d.c3}) {
    if (c != EOF) out += static_cast<char>(c);
  }
  return out;
}

// walk_in_ring - with the oldest bytes held on disk (so that no line is
// batched from the read-ahead) and the input's first byte stored at ring
// offset `at`, the decoding walk through `in` to its end with the decoder as
// it stands; what the walk left of it, the decoder finished.  The walk
// starts the decoder on e only when start is true.
inline std::string walk_in_ring(harness& h, encoding_t e, std::string_view in, int at,
                                bool start = true) {
  h.buf().start_ring_at(memory_wraps_at(mem_buffer_size - at + shunt_keep + 1));
  h.fill_buffer(std::string(static_cast<std::size_t>(full + 1), '-'));
  h.set_input(in);
  if (start) h.dec().start(e);
  h.buf().walk_to_line(walk_t::decode, "");
  return h.buffered(full + 1);
}

}  // namespace trailmarker::test
