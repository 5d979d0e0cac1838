// base/byte_io.h - where a message comes from and where the result goes.
//
// The library owns neither end: the command line hands it its standard
// input and output as descriptors, the milter its spool files, tests memory.
// Each call moves a run of bytes; buffering is the caller's (input, output).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trailmarker {

class byte_source {
 public:
  virtual ~byte_source() = default;
  // read - up to n bytes into `into`: the count, 0 at the end, -1 with errno
  // set on failure
  virtual std::ptrdiff_t read(unsigned char* into, std::size_t n) = 0;
};

class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // write - all n bytes: false with errno set on failure
  virtual bool write(const unsigned char* from, std::size_t n) = 0;
};

// fd_source - read(2) on a descriptor, one call a read, EINTR retried
class fd_source final : public byte_source {
 public:
  explicit fd_source(int fd) : fd_(fd) {}

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override;

 private:
  int fd_;
};

// fd_sink - write(2) on a descriptor until all is written, EINTR retried
class fd_sink final : public byte_sink {
 public:
  explicit fd_sink(int fd) : fd_(fd) {}

  bool write(const unsigned char* from, std::size_t n) override;

 private:
  int fd_;
};

// discarding_sink - takes every byte and keeps none
class discarding_sink final : public byte_sink {
 public:
  bool write(const unsigned char*, std::size_t) override { return true; }
};

// memory_source - the bytes of a view, which must outlive the source
class memory_source final : public byte_source {
 public:
  explicit memory_source(std::string_view bytes) : bytes_(bytes) {}

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override;

 private:
  std::string_view bytes_;
};

// string_sink - appends to a string
class string_sink final : public byte_sink {
 public:
  explicit string_sink(std::string& out) : out_(out) {}

  bool write(const unsigned char* from, std::size_t n) override;

 private:
  std::string& out_;
};

}  // namespace trailmarker
