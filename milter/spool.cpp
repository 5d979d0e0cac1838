// milter/spool.cpp - nameless spool files, and reading them back.
#include "milter/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trailmarker {

// Gathers a message's bytes in a buffer, moves them to an unnamed file, and reads them back by
// descriptor. A message starts with open or empty, goes through the write methods, and needs flush
// before any reading, since the readers see just what has reached the file. They use pread with
// offsets of their own, so they leave the position that writing depends on alone. Line ends are a
// bare LF on disk: write_smtp drops the CR and send_with_crlf puts it back.
static constexpr const char* spool_name_template = "/trailmarker-milter.XXXXXX";

bool spool_file::open(const char* directory) {
  empty();
  if (fd_ >= 0) return true;
  fd_ = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return true;
  // Some file systems have no O_TMPFILE; a name that lives for two calls serves there.
  if (errno != EOPNOTSUPP && errno != EISDIR) return false;
  std::string name = std::string(directory) + spool_name_template;
  // mkostemp writes the chosen name over the X's in place, so name is then the one to unlink.
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  if (unlink(name.c_str()) != 0) {
    // close may change errno, and the caller is to see why unlink failed.
    int saved = errno;
    close();
    errno = saved;
    return false;
  }
  return true;
}

void spool_file::empty() {
  written_ = 0;
  filled_ = 0;
  held_cr_ = false;
  // Truncating does not move the file position: without the lseek, the next write would leave a
  // gap of zero bytes at the front. A file closed here is replaced by the next open.
  if (fd_ >= 0 && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) close();
}

void spool_file::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool spool_file::flush() {
  // Nothing can follow a held CR now, so it is data. Flushing between a CR and its LF would
  // therefore store both.
  if (held_cr_) {
    held_cr_ = false;
    if (!put('\r')) return false;
  }
  return drain();
}

// The counts change only once the whole buffer is written, so draining leaves size() the same.
bool spool_file::drain() {
  std::size_t done = 0;
  while (done < filled_) {
    ssize_t n = ::write(fd_, buffer_ + done, filled_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  written_ += static_cast<off_t>(filled_);
  filled_ = 0;
  return true;
}

bool spool_file::put(unsigned char c) {
  if (filled_ == spool_buffer_size && !drain()) return false;
  buffer_[filled_++] = c;
  return true;
}

bool spool_file::write(const void* from, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(from);
  while (n > 0) {
    if (filled_ == spool_buffer_size && !drain()) return false;
    std::size_t k = spool_buffer_size - filled_;
    if (k > n) k = n;
    std::memcpy(buffer_ + filled_, p, k);
    filled_ += k;
    p += k;
    n -= k;
  }
  return true;
}

bool spool_file::write_smtp(const unsigned char* from, std::size_t n) {
  const unsigned char* end = from + n;
  // "a\r" then "\nb" is stored as "a\nb", but "a\r" then "b" as "a\rb". An empty call leaves the
  // CR waiting.
  if (held_cr_ && from < end) {
    held_cr_ = false;
    if (*from != '\n' && !put('\r')) return false;
  }
  while (from < end) {
    const auto* cr = static_cast<const unsigned char*>(
        std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
    const unsigned char* stop = cr == nullptr ? end : cr;
    if (!write(from, static_cast<std::size_t>(stop - from))) return false;
    if (cr == nullptr) break;
    if (cr + 1 == end) {
      held_cr_ = true;
      break;
    }
    // A CR before LF is dropped; any other CR is data.
    if (cr[1] != '\n' && !put('\r')) return false;
    // The LF after a dropped CR is not skipped: it starts the next stretch and is written with it.
    // "a\r\r\nb" becomes "a\r\nb".
    from = cr + 1;
  }
  return true;
}

// read_at - pread until n bytes or the end: the count, -1 with errno set
static ssize_t read_at(int fd, unsigned char* into, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t k = pread(fd, into + done, n - done, at + static_cast<off_t>(done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  return static_cast<ssize_t>(done);
}

off_t read_header_block(int fd, std::size_t limit, std::string& block) {
  block.clear();
  unsigned char chunk[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = read_at(fd, chunk, sizeof chunk, at);
    if (n < 0) return -1;
    if (n == 0) return 0;
    std::size_t scanned = block.size();
    block.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    at += n;
    if (block[0] == '\n') {
      block.clear();
      return 1;
    }
    // A "\n\n" may straddle two chunks: look again from one byte back.
    std::size_t end = block.find("\n\n", scanned == 0 ? 0 : scanned - 1);
    if (end != std::string::npos) {
      // The limit is on the block without its empty line, so a block of exactly limit bytes
      // passes. When the result is 0 or -1, block may hold a partial read.
      if (end > limit) return 0;
      block.resize(end);
      // For "A: b\n\nhi", end is 4: the block is "A: b", without its last LF, and the body starts
      // at 6.
      return static_cast<off_t>(end + 2);
    }
    if (block.size() > limit) return 0;
  }
}

int same_bytes(int a, off_t a_from, int b, off_t b_from) {
  static constexpr std::size_t piece = spool_buffer_size / 2;
  auto* buffers = static_cast<unsigned char*>(std::malloc(2 * piece));
  if (buffers == nullptr) return -1;
  int same = 1;
  for (;;) {
    ssize_t na = read_at(a, buffers, piece, a_from);
    // When a fails, b is not read, so errno still tells of a's failure.
    ssize_t nb = na < 0 ? 0 : read_at(b, buffers + piece, piece, b_from);
    if (na < 0 || nb < 0) {
      same = -1;
      break;
    }
    // read_at comes back short only at the end of a file, so different counts mean different
    // lengths.
    if (na != nb || std::memcmp(buffers, buffers + piece, static_cast<std::size_t>(na)) != 0) {
      same = 0;
      break;
    }
    if (na == 0) break;
    a_from += na;
    b_from += nb;
  }
  int saved = errno;
  std::free(buffers);
  errno = saved;
  return same;
}

bool send_with_crlf(int fd, off_t from,
                    const std::function<bool(const unsigned char*, std::size_t)>& send) {
  // Each byte read becomes at most two: read half a piece at a time.
  static constexpr std::size_t half = spool_buffer_size / 2;
  auto* in = static_cast<unsigned char*>(std::malloc(half + spool_buffer_size));
  if (in == nullptr) return false;
  // One allocation holds both areas. A piece of 32768 LFs becomes 65536 bytes, which just fills
  // out.
  unsigned char* out = in + half;
  bool ok = true;
  for (;;) {
    ssize_t n = read_at(fd, in, half, from);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    from += n;
    std::size_t w = 0;
    const unsigned char* p = in;
    const unsigned char* end = in + n;
    while (p < end) {
      const auto* lf = static_cast<const unsigned char*>(
          std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const unsigned char* stop = lf == nullptr ? end : lf;
      std::memcpy(out + w, p, static_cast<std::size_t>(stop - p));
      w += static_cast<std::size_t>(stop - p);
      if (lf == nullptr) break;
      // A CR goes in before every LF without a look at the byte before it, so a stored "\r\n" is
      // sent as "\r\r\n".
      out[w++] = '\r';
      out[w++] = '\n';
      p = lf + 1;
    }
    if (!send(out, w)) {
      ok = false;
      // Zero tells the caller that send stopped the work, not a failed read.
      errno = 0;
      break;
    }
  }
  int saved = errno;
  std::free(in);
  errno = saved;
  return ok;
}

}  // namespace trailmarker
