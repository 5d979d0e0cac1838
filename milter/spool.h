// milter/spool.h - a message's bytes on disk while it is filtered.
//
// A spool file has no name: it is created unlinked (O_TMPFILE, or a
// mkstemp name removed at once where the file system has no O_TMPFILE), so
// that it is gone however the milter ends, and lives only while its
// descriptor is open.  One file serves message after message, emptied in
// between: creating and removing two files a message costs the file system
// more than all the milter's other work.  Writing goes through a buffer of
// spool_buffer_size bytes; reading back is by pread(2) in pieces of the same
// size, so memory stays bounded whatever the size of the message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace trailmarker {

inline constexpr std::size_t spool_buffer_size = 65536;  // one read or write of a spool file

class spool_file {
 public:
  spool_file() = default;

  ~spool_file() { close(); }

  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;

  // open - an empty file: the one open emptied, else a new nameless file in
  // directory; false with errno set
  bool open(const char* directory);
  // empty - the file's bytes dropped, buffered ones too; the file stays open
  // (or is closed when it cannot be emptied)
  void empty();
  // close - the descriptor, and with it the file; what is buffered is dropped
  void close();

  bool is_open() const { return fd_ >= 0; }

  int fd() const { return fd_; }

  // size - every byte written so far, buffered ones included
  off_t size() const { return written_ + static_cast<off_t>(filled_); }

  // write - bytes as they are: false with errno set
  bool write(const void* from, std::size_t n);
  // write_smtp - bytes with SMTP line ends, stored with CR LF turned into LF;
  // a CR ending one call waits for the start of the next
  bool write_smtp(const unsigned char* from, std::size_t n);
  // flush - what is buffered (a waiting CR included) to the file: false with errno set
  bool flush();

 private:
  bool put(unsigned char c);
  bool drain();

  int fd_ = -1;
  off_t written_ = 0;
  std::size_t filled_ = 0;
  bool held_cr_ = false;
  unsigned char buffer_[spool_buffer_size];
};

// read_header_block - from the start of fd, the header block without its
// empty line, and where the body starts: 1 when the file starts with its
// empty line, or past the first "\n\n".  0 when there is no empty line within
// limit bytes or the file ends first; -1 with errno set on a read error.
off_t read_header_block(int fd, std::size_t limit, std::string& block);

// same_bytes - whether a's bytes from a_from and b's from b_from to their
// ends are equal: 1 or 0, -1 with errno set on a read error
int same_bytes(int a, off_t a_from, int b, off_t b_from);

// send_with_crlf - fd's bytes from `from` to its end, with each LF sent as
// CR LF, through `send` in pieces of at most spool_buffer_size bytes; false
// when reading failed (errno set) or `send` returned false
bool send_with_crlf(int fd, off_t from,
                    const std::function<bool(const unsigned char*, std::size_t)>& send);

}  // namespace trailmarker
