// buffer/store.cpp - the memory ring, the temporary file and fill.
#include "buffer/store.h"

#include <sysexits.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "buffer/scanning.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"

namespace trailmarker {

unsigned char mem_buffer_start[mem_buffer_size];
unsigned char* const mem_buffer_end = mem_buffer_start + mem_buffer_size;
unsigned char* mem_buffer_next_empty = mem_buffer_start;
unsigned char* mem_buffer_next_fill = mem_buffer_start;
int mem_buffer_filled = 0;

std::FILE* disk_buffer = nullptr;
char disk_buffer_template[19] = "trailmarker.XXXXXX";
long long disk_buffer_start = 0;
int disk_buffer_filled = 0;
long long disk_buffer_sought = 0;

int buffer_filled = 0;
int buffer_read = 0;
int buffer_mark = 0;
bool buffer_marked = false;

// A stdio update stream needs a positioning call between a write and a read.
static bool disk_writing = false;
// Set once the file exists, read by the signal handler.
static volatile std::sig_atomic_t disk_buffer_exists = 0;

static void advance(unsigned char*& p) {
  if (++p == mem_buffer_end) p = mem_buffer_start;
}

void create_disk_buffer() {
  int fd = mkstemp(disk_buffer_template);
  resort_to_errno(fd < 0, msg::cannot_create_temporary_file, EX_CANTCREAT);
  disk_buffer_exists = 1;
  disk_buffer = fdopen(fd, "w+");
  resort_to_errno(disk_buffer == nullptr, msg::cannot_create_temporary_stream, EX_CANTCREAT);
}

void remove_disk_buffer() {
  if (disk_buffer == nullptr) {
    if (disk_buffer_exists != 0) {  // the stream never opened; the file is there
      disk_buffer_exists = 0;
      resort_to_warning(unlink(disk_buffer_template) != 0, msg::error_removing_temporary);
    }
    return;
  }
  const bool closed = std::fclose(disk_buffer) == 0;
  disk_buffer = nullptr;
  resort_to_warning(!closed, msg::error_closing_temporary);
  disk_buffer_exists = 0;
  resort_to_warning(unlink(disk_buffer_template) != 0, msg::error_removing_temporary);
}

static void remove_on_signal(int sig) {
  if (disk_buffer_exists != 0) unlink(disk_buffer_template);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_signal_cleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction sa {};

    sa.sa_handler = remove_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// seek_disk - stand the stream at offset for the next access
static void seek_disk(long long offset, bool for_writing, const char* message) {
  if (disk_buffer_sought == offset && disk_writing == for_writing) return;
  resort_to_errno(fseeko(disk_buffer, static_cast<off_t>(offset), SEEK_SET) != 0, message,
                  EX_IOERR);
  disk_buffer_sought = offset;
  disk_writing = for_writing;
}

int read_disk_byte(long long offset, bool always_seek) {
  if (always_seek) disk_buffer_sought = -1;
  seek_disk(offset, false, msg::error_seeking_temporary);
  int c = getc_unlocked(disk_buffer);
  resort_to_errno(c == EOF, msg::error_reading_temporary, EX_IOERR);
  disk_buffer_sought += 1;
  return c;
}

int remove_front() {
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
  buffer_filled -= 1;
  if (buffer_read > 0) buffer_read -= 1;
  if (buffer_marked) {
    if (buffer_mark > 0) {
      buffer_mark -= 1;
    } else {
      buffer_marked = false;
    }
  }
  buffer_char = c;
  return c;
}

void shunt_to_disk(int n) {
  if (disk_buffer == nullptr) create_disk_buffer();
  seek_disk(disk_buffer_start + disk_buffer_filled, true, msg::cannot_seek_temporary_end);
  if (n <= 0) return;
  // The bytes held move in at most two writes; asked for more, the process
  // ends once those are on disk, as it would at the first missing byte.
  const int k = n < mem_buffer_filled ? n : mem_buffer_filled;
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_empty);
  const auto first = static_cast<std::size_t>(k < to_end ? k : to_end);
  const auto second = static_cast<std::size_t>(k) - first;
  resort_to_errno(fwrite_unlocked(mem_buffer_next_empty, 1, first, disk_buffer) != first ||
                      fwrite_unlocked(mem_buffer_start, 1, second, disk_buffer) != second,
                  msg::error_writing_temporary, EX_IOERR);
  disk_buffer_sought += k;
  disk_buffer_filled += k;
  mem_buffer_next_empty = k < to_end ? mem_buffer_next_empty + k : mem_buffer_start + (k - to_end);
  mem_buffer_filled -= k;
  resort_to_exit(n > k, msg::shunting_too_much, EX_SOFTWARE);
}

void echo_disk_buffer() {
  while (disk_buffer_filled > 0) {
    resort_to_errno(put(remove_front()) == EOF, msg::error_echoing, EX_IOERR);
  }
}

void encode_disk_buffer() {
  while (disk_buffer_filled > 0) encodechar(remove_front());
}

void skip_disk_buffer() {
  while (disk_buffer_filled > 0) remove_front();
}

void read_buffer() { buffer_read = buffer_filled; }

bool fill(callback_t callback, when_full_t when_full) {
  if (std::feof(input_stream) != 0) {
    buffer_char = EOF;
    return !callback();
  }
  for (;;) {
    if (mem_buffer_filled >= mem_buffer_full_at) {
      switch (when_full) {
        case when_full_t::echo:
          echo_disk_buffer();
          resort_to_errno(put(remove_front()) == EOF, msg::error_echoing, EX_IOERR);
          callback_int = buffer_char;
          break;
        case when_full_t::encode:
          encode_disk_buffer();
          encodechar(remove_front());
          callback_int = buffer_char;
          break;
        case when_full_t::discard:
          skip_disk_buffer();
          callback_int = remove_front();
          break;
        case when_full_t::shunt: shunt_to_disk(mem_buffer_filled - shunt_keep); break;
        case when_full_t::stop:
        case when_full_t::fail: return false;
      }
    }
    buffer_char = get();
    if (buffer_char == EOF) {
      resort_to_errno(std::ferror(input_stream) != 0, msg::error_reading_input, EX_IOERR);
      return !callback();
    }
    resort_to_exit(buffer_filled >= max_buffered, msg::header_block_too_large, EX_SOFTWARE);
    *mem_buffer_next_fill = static_cast<unsigned char>(buffer_char);
    advance(mem_buffer_next_fill);
    mem_buffer_filled += 1;
    buffer_filled += 1;
    if (!callback()) return true;
  }
}

// store_bytes - append n bytes to memory, as fill stores them one by one
static void store_bytes(const unsigned char* s, int n) {
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_fill);
  const int first = n < to_end ? n : to_end;
  std::memcpy(mem_buffer_next_fill, s, static_cast<std::size_t>(first));
  if (n > first) std::memcpy(mem_buffer_start, s + first, static_cast<std::size_t>(n - first));
  mem_buffer_next_fill = n < to_end ? mem_buffer_next_fill + n : mem_buffer_start + (n - to_end);
  mem_buffer_filled += n;
  buffer_filled += n;
}

bool fill_line(when_full_t when_full) {
  if (when_full != when_full_t::stop && when_full != when_full_t::shunt) {
    return fill(until_eol, when_full);
  }
  if (std::feof(input_stream) != 0) {
    buffer_char = EOF;
    return !until_eol();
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
        resort_to_errno(std::ferror(input_stream) != 0, msg::error_reading_input, EX_IOERR);
        return !until_eol();
      }
      resort_to_exit(buffer_filled >= max_buffered, msg::header_block_too_large, EX_SOFTWARE);
      const unsigned char c = static_cast<unsigned char>(buffer_char);
      store_bytes(&c, 1);
      if (!until_eol()) return true;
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
      callback_bool = buffer_char == '\r';
    }
    if (lf != nullptr && static_cast<int>(run) + 2 <= room) {
      static constexpr unsigned char crlf[2] = {'\r', '\n'};
      store_bytes(crlf, 2);
      consume_input(1);
      buffer_char = '\n';
      callback_bool = true;
      return true;
    }
  }
}

// forget_front - what remove_front does n times to the positions and the mark
static void forget_front(int n) {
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
static void take_front(int n, void (*out)(const unsigned char*, std::size_t)) {
  const int to_end = static_cast<int>(mem_buffer_end - mem_buffer_next_empty);
  const int first = n < to_end ? n : to_end;
  out(mem_buffer_next_empty, static_cast<std::size_t>(first));
  if (n > first) out(mem_buffer_start, static_cast<std::size_t>(n - first));
  mem_buffer_next_empty = n < to_end ? mem_buffer_next_empty + n : mem_buffer_start + (n - to_end);
  buffer_char =
      mem_buffer_next_empty == mem_buffer_start ? mem_buffer_end[-1] : mem_buffer_next_empty[-1];
  mem_buffer_filled -= n;
  forget_front(n);
}

// take_disk_front - remove the n oldest bytes, all on disk, handing them to
// out a read at a time, with what remove_front does n times
static void take_disk_front(int n, void (*out)(const unsigned char*, std::size_t)) {
  unsigned char chunk[4096];
  while (n > 0) {
    const int k = n < static_cast<int>(sizeof chunk) ? n : static_cast<int>(sizeof chunk);
    seek_disk(disk_buffer_start, false, msg::error_seeking_temporary);
    resort_to_errno(fread_unlocked(chunk, 1, static_cast<std::size_t>(k), disk_buffer) !=
                        static_cast<std::size_t>(k),
                    msg::error_reading_temporary, EX_IOERR);
    disk_buffer_sought += k;
    disk_buffer_start += k;
    disk_buffer_filled -= k;
    forget_front(k);
    buffer_char = chunk[k - 1];
    out(chunk, static_cast<std::size_t>(k));
    n -= k;
  }
}

static void echo_span(const unsigned char* s, std::size_t n) {
  resort_to_errno(putmem(reinterpret_cast<const char*>(s), n) == EOF, msg::error_echoing, EX_IOERR);
}

// take_any_front - the n oldest bytes, the disk part first
static void take_any_front(int n, void (*out)(const unsigned char*, std::size_t)) {
  const int on_disk = n < disk_buffer_filled ? n : disk_buffer_filled;
  if (on_disk > 0) take_disk_front(on_disk, out);
  if (n > on_disk) take_front(n - on_disk, out);
}

void echo_front(int n) { take_any_front(n, echo_span); }

void encode_front(int n) { take_any_front(n, encode_span); }

void reset_buffer() {
  remove_disk_buffer();
  std::strcpy(disk_buffer_template, "trailmarker.XXXXXX");
  mem_buffer_next_empty = mem_buffer_next_fill = mem_buffer_start;
  mem_buffer_filled = disk_buffer_filled = buffer_filled = buffer_read = buffer_mark = 0;
  disk_buffer_start = disk_buffer_sought = 0;
  disk_writing = false;
  buffer_marked = false;
}

}  // namespace trailmarker
