// buffer/store.h - the buffered view of standard input.
//
// Bytes read and not yet removed are held in arrival order: the newest in a
// 64 KiB memory ring, the oldest (when room had to be made without losing
// data) in a temporary file in the working directory.  Positions count from
// the oldest byte held, position 0; removing it moves every later byte down
// by one, and only buffer_read and the mark follow it.  The temporary file is
// only ever appended to; its offsets are 64-bit, buffer positions 32-bit.
#pragma once

#include <climits>
#include <cstdio>

namespace trailmarker {

using callback_t = bool (*)();  // per-character callback: true to go on
using function_t = void (*)();  // a whole-buffer action

enum class when_full_t : int { echo = 0, encode = 1, shunt = 2, discard = 3, stop = 4, fail = 5 };

inline constexpr int mem_buffer_size = 65536;
inline constexpr int mem_buffer_full_at = 65528;  // 8 spare bytes absorb in-place decoding
inline constexpr int shunt_keep = 1024;           // newest bytes kept in memory by a shunt
// A single header block larger than this would carry positions past 32 bits.
inline constexpr int max_buffered = INT_MAX - mem_buffer_size;

extern unsigned char mem_buffer_start[mem_buffer_size];
extern unsigned char* const mem_buffer_end;
extern unsigned char* mem_buffer_next_empty;  // the oldest byte held in memory
extern unsigned char* mem_buffer_next_fill;   // where the next byte is stored
extern int mem_buffer_filled;

extern std::FILE* disk_buffer;  // null until the first shunt
extern char disk_buffer_template[19];
extern long long disk_buffer_start;   // file offset of the oldest byte on disk
extern int disk_buffer_filled;        // bytes held on disk
extern long long disk_buffer_sought;  // where the stream stands

extern int buffer_filled;
extern int buffer_read;
extern int buffer_mark;
extern bool buffer_marked;

// fill - read input into the buffer, each byte handed to callback, until it
// stops (true), input ends or the memory part is full under stop (false)
bool fill(callback_t callback, when_full_t when_full);
// fill_line - fill(until_eol, when_full) for stop and shunt, with the bytes
// of a line moved in bulk: the same bytes stored, the same state left
bool fill_line(when_full_t when_full);
// echo_front - remove the n oldest bytes, writing each as put does ("error
// echoing", 74, on failure), as empty(echoing_until_no_lookbehind) does when
// n is buffer_read
void echo_front(int n);
// encode_front - remove the n oldest bytes, encoding each, as
// empty(encoding_n_chars) does for a count of n
void encode_front(int n);
// shunt_to_disk - move the n oldest bytes of memory to the end of the disk part
void shunt_to_disk(int n);
void create_disk_buffer();
// remove_disk_buffer - close and delete the temporary file, if any
void remove_disk_buffer();
// install_signal_cleanup - on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the
// temporary file, then die of the same signal
void install_signal_cleanup();
// read_buffer - mark everything buffered as read
void read_buffer();
void echo_disk_buffer();
void encode_disk_buffer();
void skip_disk_buffer();
// read_disk_byte - the byte at a file offset of the disk part; always_seek
// positions the stream even where it already stands
int read_disk_byte(long long offset, bool always_seek);
// remove_front - remove the oldest byte; it is left in buffer_char and returned
int remove_front();

// ring_index - the ring offset of buffer position p (held in memory)
inline int ring_index(int p) {
  return static_cast<int>((mem_buffer_next_empty - mem_buffer_start) + p - disk_buffer_filled) &
         (mem_buffer_size - 1);
}

// reset_buffer - an empty buffer and no temporary file (tests)
void reset_buffer();

}  // namespace trailmarker
