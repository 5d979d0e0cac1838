// buffer/decoding.cpp - a text section's transfer encoding removed in the
// ring, as the decoding walk reads it.
//
// decode_lookahead rewrites the unread part of the buffer in place;
// decoding_until_eol, a fill callback, rewrites each byte as it is stored.
#include <sysexits.h>

#include <cstdio>
#include <initializer_list>

#include "buffer/stream_buffer.h"

namespace trailmarker {

// step_back - the ring place n before p (after it for n below 0)
static void step_back(unsigned char*& p, int n, unsigned char* start) {
  long off = ((p - start) - n) % mem_buffer_size;
  if (off < 0) off += mem_buffer_size;
  p = start + off;
}

void stream_buffer::decode_lookahead() {
  resort_to_exit(buffer_read < disk_buffer_filled, msg::decoding_from_disk, EX_SOFTWARE);
  unsigned char* rp = mem_buffer_start + ring_index(buffer_read);
  unsigned char* wp = rp;
  int w = buffer_read;
  // A base64 group begun on an earlier line can deliver more than this range
  // has consumed so far; the excess waits here instead of overwriting bytes
  // not yet decoded.
  int held[8];
  int held_count = 0;
  const int end = buffer_filled;
  for (int p = buffer_read; p < end; ++p) {
    if (held_count == 0) {
      dec_.decode_run(rp, wp, p, w, end, mem_buffer_start, mem_buffer_end);
      if (p == end) break;
    }
    const decode_t d = dec_.decodechar(*rp);
    advance(rp);
    int r = d.r;
    const int from_held = r < held_count ? r : held_count;
    held_count -= from_held;
    r -= from_held;
    if (r > 0) {
      w -= r;
      resort_to_exit(w < buffer_read, msg::removing_more_than_decoded, EX_SOFTWARE);
      step_back(wp, r, mem_buffer_start);
    }
    for (int c : {d.c1, d.c2, d.c3}) {
      if (c == EOF) break;
      held[held_count++] = c;
    }
    // Positions up to p have been read and may be written.
    int i = 0;
    while (i < held_count && w <= p) {
      *wp = static_cast<unsigned char>(held[i++]);
      advance(wp);
      ++w;
    }
    for (int j = i; j < held_count; ++j) held[j - i] = held[j];
    held_count -= i;
  }
  for (int i = 0; i < held_count; ++i) {
    *wp = static_cast<unsigned char>(held[i]);
    advance(wp);
    ++w;
  }
  const int change = w - end;
  buffer_filled += change;
  mem_buffer_filled += change;
  mem_buffer_next_fill = wp;
}

bool stream_buffer::decode_stored_char() {
  const decode_t d = dec_.decodechar(buffer_char);
  int n = d.r + (buffer_char != EOF ? 1 : 0);
  if (mem_buffer_filled < n) {
    warning(msg::whitespace_not_in_memory);
    n = mem_buffer_filled;
  }
  if (buffer_filled - n < buffer_read) {
    warning(msg::whitespace_not_unread);
    n = buffer_filled - buffer_read;
  }
  if (buffer_marked && buffer_mark > buffer_filled - n) {
    buffer_marked = false;
    buffer_mark = 0;
  }
  step_back(mem_buffer_next_fill, n, mem_buffer_start);
  mem_buffer_filled -= n;
  buffer_filled -= n;
  for (int c : {d.c1, d.c2, d.c3}) {
    if (c == EOF) break;
    // Stored at the end, as fill stores a byte.
    *mem_buffer_next_fill = static_cast<unsigned char>(c);
    advance(mem_buffer_next_fill);
    ++mem_buffer_filled;
    ++buffer_filled;
  }
  if (buffer_char == '\n' && after_cr) return false;
  after_cr = buffer_char == '\r';
  return true;
}

int stream_buffer::decode_lines(int keep, int stop_first) {
  if (disk_buffer_filled != 0 || buffer_read != buffer_filled || mem_buffer_filled > keep) return 0;
  const unsigned char* in = nullptr;
  const std::size_t window = input_window(&in);
  // Emptied by what they bring in beyond keep, the front loses only bytes
  // held before them while they decode to no more than keep.
  const int most = keep < decoded_lines_size ? keep : decoded_lines_size;
  const lines_decoded r =
      dec_.decode_lines_ahead(in, window, decoded_lines_, static_cast<std::size_t>(most),
                              static_cast<std::size_t>(mem_buffer_full_at - keep), stop_first);
  if (r.lines == 0) return 0;
  consume_input(r.taken);
  // Line by line the front is emptied after each line down to keep, so in
  // all by what the lines bring in beyond keep.  After the last line it is
  // emptied when what is held before that line, with it, comes to more
  // than keep.
  const int held = mem_buffer_filled;
  const int text = static_cast<int>(r.written);
  const int before_last = static_cast<int>(r.last_written);
  const int excess = held + text - keep;
  const int before = held + before_last < keep ? held + before_last : keep;
  const bool emptied_last = before + (text - before_last) > keep;
  if (excess > 0) {
    encode_front(watched(excess));
    count = 0;
  }
  store_bytes(decoded_lines_, text);
  buffer_read = buffer_filled;
  // The last character the walk saw: the last byte emptied, else the first
  // byte of the last line, compared with the delimiter, else its LF.
  const int last_head = in[r.last_start] == '\n' ? '\r' : in[r.last_start];
  if (!emptied_last) buffer_char = stop_first >= 0 ? last_head : '\n';
  if (stop_first >= 0) matched = false;
  after_cr = true;
  return r.lines;
}

void stream_buffer::finish_section_decoding() {
  const decode_t d = dec_.finish_decoding();
  unsigned char bytes[3];
  int n = 0;
  for (int c : {d.c1, d.c2, d.c3}) {
    if (c == EOF) break;
    bytes[n++] = static_cast<unsigned char>(c);
  }
  if (n == 0) return;
  resort_to_exit(buffer_read < disk_buffer_filled, msg::decoding_from_disk, EX_SOFTWARE);
  // The text read so far is written out as the walk writes it when memory
  // is full; the 8 spare bytes leave room for this all but always.
  if (mem_buffer_filled + n > mem_buffer_size) encode_front(watched(n));
  const int unread = buffer_filled - buffer_read;
  unsigned char* from = mem_buffer_next_fill;
  unsigned char* to = mem_buffer_next_fill;
  step_back(to, -n, mem_buffer_start);
  for (int i = 0; i < unread; ++i) {
    step_back(from, 1, mem_buffer_start);
    step_back(to, 1, mem_buffer_start);
    *to = *from;
  }
  for (int i = 0; i < n; ++i) {
    *from = bytes[i];
    advance(from);
  }
  step_back(mem_buffer_next_fill, -n, mem_buffer_start);
  mem_buffer_filled += n;
  buffer_filled += n;
  if (buffer_marked && buffer_mark > buffer_read) buffer_mark += n;
  buffer_read += n;
}

}  // namespace trailmarker
