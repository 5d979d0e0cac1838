// base/byte_io.cpp - descriptor and memory ends.
#include "base/byte_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trailmarker {

// Moves runs of bytes between the buffering layer and descriptors or memory. A source may deliver
// fewer bytes than asked for, while a sink takes the whole run or returns false, leaving errno for
// the caller to keep.
std::ptrdiff_t fd_source::read(unsigned char* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool fd_sink::write(const unsigned char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd_, from, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is no failure: if 4 of 10 bytes are taken, the loop offers the other 6.
    from += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::ptrdiff_t memory_source::read(unsigned char* into, std::size_t n) {
  const std::size_t k = n < bytes_.size() ? n : bytes_.size();
  if (k > 0) std::memcpy(into, bytes_.data(), k);
  bytes_.remove_prefix(k);
  return static_cast<std::ptrdiff_t>(k);
}

bool string_sink::write(const unsigned char* from, std::size_t n) {
  try {
    out_.append(reinterpret_cast<const char*>(from), n);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace trailmarker
