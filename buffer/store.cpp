// buffer/store.cpp - the memory ring, the temporary file and fill.
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "buffer/stream_buffer.h"

namespace trailmarker {

// disk_failure - end the run with message and status, naming the directory
// the temporary file is (or was to be) in: a failure of its disk is the
// administrator's to mend, and the line says where
[[noreturn]] static void disk_failure(const char* message, int status,
                                      const std::string& directory) {
  const int error = errno;
  std::string place = "in " + directory;
  if (directory.empty()) {
    char* cwd = getcwd(nullptr, 0);
    place = cwd != nullptr ? std::string("in ") + cwd : "in the working directory";
    std::free(cwd);
  }
  throw failure{outcome{status, message, true, error, place}};
}

stream_buffer::stream_buffer(input& in, output& out, encoder& enc, decoder& dec, reporter log,
                             std::string temporary_directory)
    : in_(in),
      out_(out),
      enc_(enc),
      dec_(dec),
      log_(log),
      disk_buffer_directory(std::move(temporary_directory)) {}

stream_buffer::~stream_buffer() {
  if (disk_buffer != nullptr) std::fclose(disk_buffer);
}

// The file is unlinked as soon as it exists: no signal, crash or kill can
// leave it behind, and its data stays reachable through the stream.
void stream_buffer::create_disk_buffer() {
  std::string name = disk_buffer_directory.empty() ? std::string(disk_buffer_name)
                                                   : disk_buffer_directory + "/" + disk_buffer_name;
  int fd = mkostemp(name.data(), O_CLOEXEC);
  // Out of memory inside the library call is out of memory, not a file fault.
  resort_to_exit(fd < 0 && errno == ENOMEM, msg::out_of_memory, EX_OSERR);
  if (fd < 0) disk_failure(msg::cannot_create_temporary_file, EX_CANTCREAT, disk_buffer_directory);
  log_.resort_to_warning(unlink(name.c_str()) != 0, msg::error_removing_temporary);
  disk_buffer = fdopen(fd, "w+");
  if (disk_buffer == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    resort_to_exit(saved == ENOMEM, msg::out_of_memory, EX_OSERR);
    disk_failure(msg::cannot_create_temporary_stream, EX_CANTCREAT, disk_buffer_directory);
  }
}

void stream_buffer::remove_disk_buffer() {
  if (disk_buffer == nullptr) return;
  const bool closed = std::fclose(disk_buffer) == 0;
  disk_buffer = nullptr;
  log_.resort_to_warning(!closed, msg::error_closing_temporary);
}

// seek_disk - stand the stream at offset for the next access
void stream_buffer::seek_disk(long long offset, bool for_writing, const char* message) {
  if (disk_buffer_sought == offset && disk_writing == for_writing) return;
  if (fseeko(disk_buffer, static_cast<off_t>(offset), SEEK_SET) != 0) {
    disk_failure(message, EX_IOERR, disk_buffer_directory);
  }
  disk_buffer_sought = offset;
  disk_writing = for_writing;
}

int stream_buffer::read_disk_byte(long long offset, bool always_seek) {
  if (always_seek) disk_buffer_sought = -1;
  seek_disk(offset, false, msg::error_seeking_temporary);
  int c = getc_unlocked(disk_buffer);
  if (c == EOF) disk_failure(msg::error_reading_temporary, EX_IOERR, disk_buffer_directory);
  disk_buffer_sought += 1;
  return c;
}

int stream_buffer::remove_front() {
  int c;
  if (disk_buffer_filled > 0) {
    c = read_disk_byte(disk_buffer_start, false);
    disk_buffer_start += 1;
    disk_buffer_filled -= 1;
  } else {
    c = *mem_buffer_next_empty;
    advance(mem_buffer_next_empty);
    mem_buffer_filled -= 1;
  }
  forget_front(1);
  buffer_char = c;
  return c;
}

void stream_buffer::shunt_to_disk(int n) {
  if (disk_buffer == nullptr) create_disk_buffer();
  seek_disk(disk_buffer_start + disk_buffer_filled, true, msg::cannot_seek_temporary_end);
  if (n <= 0) return;
  // The bytes held move in at most two writes; asked for more, the process
  // ends once those are on disk, as it would at the first missing byte.
  const int k = n < mem_buffer_filled ? n : mem_buffer_filled;
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_empty);
  const auto first = static_cast<std::size_t>(k < to_end ? k : to_end);
  const auto second = static_cast<std::size_t>(k) - first;
  if (fwrite_unlocked(mem_buffer_next_empty, 1, first, disk_buffer) != first ||
      fwrite_unlocked(mem_buffer_start, 1, second, disk_buffer) != second) {
    disk_failure(msg::error_writing_temporary, EX_IOERR, disk_buffer_directory);
  }
  disk_buffer_sought += k;
  disk_buffer_filled += k;
  mem_buffer_next_empty = k < to_end ? mem_buffer_next_empty + k : mem_buffer_start + (k - to_end);
  mem_buffer_filled -= k;
  resort_to_exit(n > k, msg::shunting_too_much, EX_SOFTWARE);
}

void stream_buffer::echo_disk_buffer() {
  while (disk_buffer_filled > 0) {
    resort_to_errno(put(remove_front()) == EOF, msg::error_echoing, EX_IOERR);
  }
}

void stream_buffer::encode_disk_buffer() {
  while (disk_buffer_filled > 0) encodechar(remove_front());
}

void stream_buffer::skip_disk_buffer() {
  while (disk_buffer_filled > 0) remove_front();
}

bool stream_buffer::fill(callback_t which, when_full_t when_full) {
  if (input_ended()) {
    buffer_char = EOF;
    return !callback(which);
  }
  for (;;) {
    if (mem_buffer_filled >= mem_buffer_full_at) {
      switch (when_full) {
        case when_full_t::echo:
          echo_disk_buffer();
          resort_to_errno(put(remove_front()) == EOF, msg::error_echoing, EX_IOERR);
          taken_char = buffer_char;
          break;
        case when_full_t::encode:
          encode_disk_buffer();
          if (watched(1) > 0) {
            encodechar(remove_front());
            taken_char = buffer_char;
          }
          break;
        case when_full_t::discard:
          skip_disk_buffer();
          taken_char = remove_front();
          break;
        case when_full_t::shunt: shunt_to_disk(mem_buffer_filled - shunt_keep); break;
        case when_full_t::stop:
        case when_full_t::fail: return false;
      }
    }
    buffer_char = get();
    if (buffer_char == EOF) {
      resort_to_errno(input_failed(), msg::error_reading_input, EX_IOERR);
      return !callback(which);
    }
    resort_to_exit(buffer_filled >= max_buffered, msg::header_block_too_large, EX_SOFTWARE);
    *mem_buffer_next_fill = static_cast<unsigned char>(buffer_char);
    advance(mem_buffer_next_fill);
    mem_buffer_filled += 1;
    buffer_filled += 1;
    if (!callback(which)) return true;
  }
}

// store_bytes - append n bytes to memory, as fill stores them one by one
void stream_buffer::store_bytes(const unsigned char* s, int n) {
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_fill);
  const int first = n < to_end ? n : to_end;
  std::memcpy(mem_buffer_next_fill, s, static_cast<std::size_t>(first));
  if (n > first) std::memcpy(mem_buffer_start, s + first, static_cast<std::size_t>(n - first));
  mem_buffer_next_fill = n < to_end ? mem_buffer_next_fill + n : mem_buffer_start + (n - to_end);
  mem_buffer_filled += n;
  buffer_filled += n;
}

bool stream_buffer::fill_line(when_full_t when_full) {
  if (when_full != when_full_t::stop && when_full != when_full_t::shunt) {
    return fill(until_eol, when_full);
  }
  if (input_ended()) {
    buffer_char = EOF;
    return !callback(until_eol);
  }
  for (;;) {
    if (mem_buffer_filled >= mem_buffer_full_at) {
      if (when_full == when_full_t::stop) return false;
      shunt_to_disk(mem_buffer_filled - shunt_keep);
    }
    const unsigned char* in = nullptr;
    const std::size_t window = input_window(&in);
    const int mem_room = mem_buffer_full_at - mem_buffer_filled;
    const int size_room = max_buffered - buffer_filled;
    const int room = mem_room < size_room ? mem_room : size_room;
    if (window == 0 || room < 2) {
      // One byte as fill takes it: a refill, a pending LF, the end of
      // input or the size limit.
      buffer_char = get();
      if (buffer_char == EOF) {
        resort_to_errno(input_failed(), msg::error_reading_input, EX_IOERR);
        return !callback(until_eol);
      }
      resort_to_exit(buffer_filled >= max_buffered, msg::header_block_too_large, EX_SOFTWARE);
      const unsigned char c = static_cast<unsigned char>(buffer_char);
      store_bytes(&c, 1);
      if (!callback(until_eol)) return true;
      continue;
    }
    // Every byte before the first LF is stored as it is; the LF, when it
    // fits with the CR get puts before it, ends the line.
    const std::size_t span =
        window < static_cast<std::size_t>(room) ? window : static_cast<std::size_t>(room);
    const void* lf = std::memchr(in, '\n', span);
    const std::size_t run =
        lf == nullptr ? span : static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in);
    if (run > 0) {
      store_bytes(in, static_cast<int>(run));
      consume_input(run);
      buffer_char = in[run - 1];
      after_cr = buffer_char == '\r';
    }
    if (lf != nullptr && static_cast<int>(run) + 2 <= room) {
      *mem_buffer_next_fill = '\r';
      advance(mem_buffer_next_fill);
      *mem_buffer_next_fill = '\n';
      advance(mem_buffer_next_fill);
      mem_buffer_filled += 2;
      buffer_filled += 2;
      consume_input(1);
      buffer_char = '\n';
      after_cr = true;
      return true;
    }
  }
}

void stream_buffer::store_line(const unsigned char* s, int n) {
  if (mem_buffer_end - mem_buffer_next_fill > n + 2) {
    // Short of the ring's end: the bytes and the line end in one step
    std::memcpy(mem_buffer_next_fill, s, static_cast<std::size_t>(n));
    mem_buffer_next_fill[n] = '\r';
    mem_buffer_next_fill[n + 1] = '\n';
    mem_buffer_next_fill += n + 2;
    mem_buffer_filled += n + 2;
    buffer_filled += n + 2;
    return;
  }
  static constexpr unsigned char line_end[] = {'\r', '\n'};
  store_bytes(s, n);
  store_bytes(line_end, 2);
}

// forget_front - the positions and the mark once the n oldest bytes are gone
void stream_buffer::forget_front(int n) {
  buffer_filled -= n;
  buffer_read = buffer_read > n ? buffer_read - n : 0;
  if (buffer_marked) {
    if (buffer_mark >= n) {
      buffer_mark -= n;
    } else {
      buffer_mark = 0;
      buffer_marked = false;
    }
  }
}

// take_front - remove the n oldest bytes, all in memory, handing them to out
// in at most two spans, with what remove_front does n times
void stream_buffer::take_front(int n,
                               void (stream_buffer::*out)(const unsigned char*, std::size_t)) {
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_empty);
  const int first = n < to_end ? n : to_end;
  (this->*out)(mem_buffer_next_empty, static_cast<std::size_t>(first));
  if (n > first) (this->*out)(mem_buffer_start, static_cast<std::size_t>(n - first));
  mem_buffer_next_empty = n < to_end ? mem_buffer_next_empty + n : mem_buffer_start + (n - to_end);
  buffer_char =
      mem_buffer_next_empty == mem_buffer_start ? mem_buffer_end[-1] : mem_buffer_next_empty[-1];
  mem_buffer_filled -= n;
  forget_front(n);
}

// take_disk_front - remove the n oldest bytes, all on disk, handing them to
// out a read at a time, with what remove_front does n times
void stream_buffer::take_disk_front(int n,
                                    void (stream_buffer::*out)(const unsigned char*, std::size_t)) {
  unsigned char chunk[io_buffer_size];  // a read-ahead's worth: few reads of the file
  while (n > 0) {
    const int k = n < static_cast<int>(sizeof chunk) ? n : static_cast<int>(sizeof chunk);
    seek_disk(disk_buffer_start, false, msg::error_seeking_temporary);
    if (fread_unlocked(chunk, 1, static_cast<std::size_t>(k), disk_buffer) !=
        static_cast<std::size_t>(k)) {
      disk_failure(msg::error_reading_temporary, EX_IOERR, disk_buffer_directory);
    }
    disk_buffer_sought += k;
    disk_buffer_start += k;
    disk_buffer_filled -= k;
    forget_front(k);
    buffer_char = chunk[k - 1];
    (this->*out)(chunk, static_cast<std::size_t>(k));
    n -= k;
  }
}

void stream_buffer::echo_span(const unsigned char* s, std::size_t n) {
  resort_to_errno(putmem(reinterpret_cast<const char*>(s), n) == EOF, msg::error_echoing, EX_IOERR);
}

// take_any_front - the n oldest bytes, the disk part first
void stream_buffer::take_any_front(int n,
                                   void (stream_buffer::*out)(const unsigned char*, std::size_t)) {
  const int on_disk = n < disk_buffer_filled ? n : disk_buffer_filled;
  if (on_disk > 0) take_disk_front(on_disk, out);
  if (n > on_disk) take_front(n - on_disk, out);
}

void stream_buffer::echo_front(int n) { take_any_front(n, &stream_buffer::echo_span); }

void stream_buffer::encode_front(int n) { take_any_front(n, &stream_buffer::encode_span); }

}  // namespace trailmarker
