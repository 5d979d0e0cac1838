// buffer/stream_buffer.h - the buffered view of the input, the walks over it
// to the next delimiter line, and writing it out with ranges replaced.
//
// Bytes read and not yet removed are held in arrival order: the newest in a
// 64 KiB memory ring, the oldest (when room had to be made without losing
// data) in a temporary file, unlinked as soon as it is created.  Positions
// count from the oldest byte held, position 0; removing it moves every later
// byte down by one, and only buffer_read and the mark follow it.  The
// temporary file is only ever appended to; its offsets are 64-bit, buffer
// positions 32-bit.
//
// Inside, look walks forward from a position, lookback backward, empty
// removes from the front.  Each hands one character at a time to a callback
// through buffer_char; the callbacks talk to their callers through the
// slots below.  A walk returns true exactly when its callback stopped it;
// look, empty and fill end with one call for -1, so every callback accepts
// -1.  Other layers see typed operations only.
//
// A parser that decides, after reading past it, that a stretch of read text
// must not reach the output unchanged records a replacement: a range of
// buffer positions and the text written in its place (null: only removed).
// At most 20 wait at once; they are applied in order of their starts when
// the read part is written, and the positions stay valid only while nothing
// else removes bytes from the front.
#pragma once

#include <climits>
#include <cstdio>
#include <string>

#include "codec/decoder.h"

namespace trailmarker {

enum class when_full_t : int { echo = 0, encode = 1, shunt = 2, discard = 3, stop = 4, fail = 5 };

inline constexpr int mem_buffer_size = 65536;
inline constexpr int mem_buffer_full_at = 65528;  // 8 spare bytes absorb in-place decoding
inline constexpr int shunt_keep = 1024;           // newest bytes kept in memory by a shunt
// A single header block larger than this would carry positions past 32 bits.
inline constexpr int max_buffered = INT_MAX - mem_buffer_size;
inline constexpr int max_replacements = 20;
// What one batch of decoded lines may come to; well under what the ring
// keeps before a line, so that what a batch empties from the front was
// all held before it.
inline constexpr int decoded_lines_size = 1 << 15;
// Before each line of a walk line_room bytes of memory are made free, so
// every line of up to 1000 bytes (the longest line mail may carry, its CR LF
// included) is examined; longer lines are streamed unexamined.
inline constexpr int line_room = 1008;
inline constexpr int line_start_limit = mem_buffer_size - line_room;  // most held before a line
// The temporary file's name in its directory; the X's are made unique.
inline constexpr const char* disk_buffer_name = "trailmarker.XXXXXX";

// The walks along a body to the next line that begins with a given text.
enum class walk_t : unsigned char {
  echo,    // every byte written as it came
  skip,    // every byte dropped
  decode,  // decoded in place and read; what memory cannot hold is encoded
};

// front_watch - told by a decoding walk, before it encodes the n oldest
// bytes held (all of them read), so that its owner may encode some of them
// first itself and write text of its own after them; the walk then encodes
// only what is left of the n.  A null before_leaving watches nothing.
struct front_watch {
  void (*before_leaving)(void* context, int n) = nullptr;
  void* context = nullptr;
};

class stream_buffer {
 public:
  // stream_buffer - reads from in, writes through out (echoed bytes) and enc
  // (encoded ones), decodes with dec, warns through log; all outlive it.
  // The temporary file goes in temporary_directory (empty: the working
  // directory).
  stream_buffer(input& in, output& out, encoder& enc, decoder& dec, reporter log,
                std::string temporary_directory = {});
  ~stream_buffer();
  stream_buffer(const stream_buffer&) = delete;
  stream_buffer& operator=(const stream_buffer&) = delete;

  // --- positions ---------------------------------------------------------
  // filled - the bytes held, read or not
  int filled() const { return buffer_filled; }

  // read_position - the bytes read so far, from the oldest held
  int read_position() const { return buffer_read; }

  // all_read - whether nothing held is unread
  bool all_read() const { return buffer_read == buffer_filled; }

  // on_disk - the oldest bytes held in the temporary file
  int on_disk() const { return disk_buffer_filled; }

  // last_input - the last byte taken from the input (an LF for a line
  // end), EOF before any
  int last_input() const { return in_.last_input(); }

  // read_buffer - mark everything buffered as read
  void read_buffer() { buffer_read = buffer_filled; }

  // mark_position - the mark: a position the front is emptied up to, or
  // that a search back carries; marked - whether it is set
  int mark_position() const { return buffer_mark; }

  bool marked() const { return buffer_marked; }

  // set_mark - the mark at p
  void set_mark(int p) {
    buffer_mark = p;
    buffer_marked = true;
  }

  // --- what is held ------------------------------------------------------
  // buffer_begins_with - whether the buffered text at position p begins with s
  bool buffer_begins_with(int p, const char* s);
  // buffer_heads_case_insensitively - the same with ASCII letters compared
  // without regard to case
  bool buffer_heads_case_insensitively(int p, const char* s);
  // pos_of - the first occurrence of text that starts at or after from, or
  // -1; an empty text is found at from.  Starts before to are tried, and an
  // occurrence may run past to.  A start at to or later is found only at the
  // end of an unbroken run of text's first byte from the last start tried
  // before it (so with to at or below from, such a run from from leads on).
  int pos_of(const char* text, int from, int to);
  // find_back - the mark set at from and carried back to the nearest c at
  // or before it: that position, or -1 (the mark then cleared) when there is none
  int find_back(int c, int from);
  // held_span - the bytes from p on that lie in one run of memory: their
  // count, with *bytes at the first; 0 when p is on disk or not held
  int held_span(int p, const unsigned char** bytes) const;
  // char_at_read - the byte at the read position, EOF when none is held
  int char_at_read();
  // line_length - the bytes of the line at from, its CR LF included, or -1
  // when no line end is held after it
  int line_length(int from);
  // copy_line - the line at from, its CR LF included, copied to `to`
  void copy_line(int from, char* to);
  // copy_range - positions start to end (after start) copied to `to`
  void copy_range(int start, int end, char* to);
  // read_line - the read position moved past the line at it
  void read_line();

  // --- reading -----------------------------------------------------------
  // fill_header_line - one more line stored under shunt (the oldest bytes
  // moved to the temporary file when memory is full); false at the end of input
  bool fill_header_line();

  // header_lines - what take_header_lines found: the header collected before
  // the lines it took, from start to end, when end is not -1
  struct header_lines {
    int start = -1;
    int end = -1;
  };

  // take_header_lines - with nothing unread, the whole lines in the input's
  // read-ahead that fill_header_line would store at once, while each is a
  // continuation line or a header line that kept does not take: stored,
  // the mark and the read position moved on to each header line's start.
  // An empty line, one beginning with a CR, a kept header, a line not whole
  // in the read-ahead and one that needs room made are left to the caller.
  // The header collected before the first header line taken (from the
  // mark) is the caller's to save; where that was taken here its name is
  // known not to be kept, so saving it would only compare.
  header_lines take_header_lines(bool (*kept)(const unsigned char* line, int n));

  // walk_to_line - through the body until a line that begins with head
  // (none for an empty head) or the end of input, the lines passed as
  // `how` says; a decoding walk ends with the decoder finished and its last
  // bytes read.  Lines longer than memory are streamed unexamined.
  void walk_to_line(walk_t how, const char* head, front_watch watch = {});

  // --- writing -----------------------------------------------------------
  // add_replacement - record a range replaced by text (null: only removed);
  // its entry; a full list ends the run (70)
  int add_replacement(int start, int end, const char* text);
  // remove_range - delete start..end when echoing, or turn a pending entry
  // for the same range into a deletion
  void remove_range(int start, int end);

  // set_replacement_text - entry's text becomes text (null: only removed)
  void set_replacement_text(int entry, const char* text) { replacement_strings[entry] = text; }

  // replacements - how many wait
  int replacements() const { return replacements_count; }

  // forget_replacements - none waits (their range has gone)
  void forget_replacements() { replacements_count = 0; }

  // echo_buffer - everything held written as it came, replacements made
  void echo_buffer();
  // skip_buffer - everything held dropped
  void skip_buffer();
  // echo_lookbehind, encode_lookbehind - the text read written (echoed or
  // encoded), replacements made
  void echo_lookbehind();
  void encode_lookbehind();
  // encode_replacements - the text before and in each replacement encoded
  void encode_replacements();
  // encode_to_mark - the text before the mark encoded
  void encode_to_mark();
  // echo_front, encode_front - remove the n oldest bytes, written as put
  // does (echo) or encoded
  void echo_front(int n);
  void encode_front(int n);

  // remove_disk_buffer - close the temporary file, if any
  void remove_disk_buffer();

  // buffer_probe - where the store stands (tests)
  struct buffer_probe {
    int memory;      // bytes held in memory
    int disk;        // bytes held in the temporary file
    int ring_fill;   // the ring offset the next byte is stored at
    int ring_empty;  // the ring offset of the oldest byte in memory
    bool disk_file;  // the temporary file exists
  };

  buffer_probe probe() const {
    return {mem_buffer_filled, disk_buffer_filled,
            static_cast<int>(mem_buffer_next_fill - mem_buffer_start),
            static_cast<int>(mem_buffer_next_empty - mem_buffer_start), disk_buffer != nullptr};
  }

  // replacement_probe - waiting entry i: its range and its text (null:
  // only removed) (tests)
  struct replacement_probe {
    int start;
    int end;
    const char* text;
  };

  replacement_probe probe_replacement(int i) const {
    return {replacement_starts[i], replacement_ends[i], replacement_strings[i]};
  }

  // start_ring_at - with nothing held, the ring's next byte stored at
  // offset, so that what follows wraps around its end (tests)
  void start_ring_at(int offset);

  // store_raw - n bytes appended as fill stores them, without the turn of
  // LF into CR LF (tests)
  void store_raw(const unsigned char* s, int n) { store_bytes(s, n); }

  // fill_all - the whole input stored under shunt, no line examined (tests)
  void fill_all();

 private:
  // The per-character callbacks, one case each in callback().
  enum callback_t : unsigned char {
    one_char,
    echoing_one_char,
    encoding_one_char,
    n_chars,
    echoing_n_chars,
    encoding_n_chars,
    saving_n_chars,
    n_chars_until_match,
    until_match,
    until_eol,
    counting_until_eol,
    saving_until_eol,
    until_no_buffer,
    until_start_marked,
    echoing_until_start_marked,
    encoding_until_start_marked,
    comparing_head,
    case_insensitively_comparing_head,
    decoding_until_eol,
    until_input_ends,
  };

  using function_t = void (stream_buffer::*)();  // a whole-buffer action

  // The layers below, as the walks call them.
  int get() { return in_.get(); }

  bool input_ended() const { return in_.input_ended(); }

  bool input_failed() const { return in_.input_failed(); }

  std::size_t input_window(const unsigned char** bytes) { return in_.input_window(bytes); }

  void consume_input(std::size_t n) { in_.consume_input(n); }

  int put(int c) { return out_.put(c); }

  int putmem(const char* s, std::size_t n) { return out_.putmem(s, n); }

  void encodechar(int c) { enc_.encodechar(c); }

  void encode_span(const unsigned char* s, std::size_t n) { enc_.encode_span(s, n); }

  void warning(const char* message) const { log_.warning(message); }

  // fill - read input into the buffer, each byte handed to callback, until it
  // stops (true), input ends or the memory part is full under stop (false)
  bool fill(callback_t callback, when_full_t when_full);
  // fill_line - fill(until_eol, when_full) for stop and shunt, with the bytes
  // of a line moved in bulk: the same bytes stored, the same state left
  bool fill_line(when_full_t when_full);

  // line_fits - whether fill_line(stop or shunt) would store a line of n
  // bytes before its LF at once, without making room
  bool line_fits(int n) const {
    return n + 2 <= mem_buffer_full_at - mem_buffer_filled && n + 2 <= max_buffered - buffer_filled;
  }

  // store_line - store n bytes and a CR LF, as fill_line stores a line
  // that fits; the caller takes the bytes and their LF from the input
  void store_line(const unsigned char* s, int n);
  // shunt_to_disk - move the n oldest bytes of memory to the end of the disk part
  void shunt_to_disk(int n);
  // create_disk_buffer - the temporary file, created and unlinked at once
  void create_disk_buffer();

  void echo_disk_buffer();
  void encode_disk_buffer();
  void skip_disk_buffer();
  // read_disk_byte - the byte at a file offset of the disk part; always_seek
  // positions the stream even where it already stands
  int read_disk_byte(long long offset, bool always_seek);
  // remove_front - remove the oldest byte; it is left in buffer_char and returned
  int remove_front();

  // advance - the ring place after p
  void advance(unsigned char*& p) {
    if (++p == mem_buffer_end) p = mem_buffer_start;
  }

  // ring_index - the ring offset of buffer position p (held in memory)
  int ring_index(int p) const {
    return static_cast<int>((mem_buffer_next_empty - mem_buffer_start) + p - disk_buffer_filled) &
           (mem_buffer_size - 1);
  }

  bool look(callback_t callback, int from, bool read);
  bool lookback(callback_t callback, int from, bool mark);
  bool empty(callback_t callback);
  // callback - one step of the named callback on buffer_char: true to go on
  bool callback(callback_t which);
  // compare_at - a comparing look from p: whether s stands there
  bool compare_at(int p, const char* s, callback_t how);

  // decode_lookahead - decode the unread part of the buffer in place
  void decode_lookahead();
  // decode_stored_char - the decoding_until_eol callback: the byte just
  // stored replaced by its decoding, and the line end checked
  bool decode_stored_char();
  // decode_lines - the decoding walk's step for every whole line in the
  // input's read-ahead at once, with nothing unread, none of it on disk and
  // at most keep bytes held.  Line by line the walk stores a line with
  // fill_line(stop), checks whether it is a delimiter line, decodes it with
  // decode_lookahead, reads it, and empties the front through the encoder
  // down to keep bytes for the next; here the lines are taken that it would
  // store whole (at most mem_buffer_full_at - keep bytes stored) and not
  // check (their first byte stored is not stop_first; -1: none is checked),
  // decoded straight from the read-ahead, the front emptied in one run and
  // the text stored after it, leaving what the walk would leave.  The count
  // of lines taken.
  int decode_lines(int keep, int stop_first);
  // finish_section_decoding - finish_decoding at the end of a section's
  // text: what it delivers (the last bytes of a base64 group without its
  // padding) added to the text read, before the unread bytes (a delimiter
  // line), which move up to make room
  void finish_section_decoding();

  // pass_lines - in the echo walk with nothing buffered, the whole lines in
  // the input's read-ahead that cannot begin with head go straight to the output
  void pass_lines(const char* head);
  // walk_one_line - make room, then store and check the next line: true at
  // a line beginning with head or the end of input
  bool walk_one_line(callback_t n_chars_cb, callback_t processing, when_full_t when_full,
                     const char* head);

  void make_replacements(callback_t one_char_cb, callback_t start_marked);
  void seek_disk(long long offset, bool for_writing, const char* message);
  void store_bytes(const unsigned char* s, int n);
  void forget_front(int n);
  void take_front(int n, void (stream_buffer::*out)(const unsigned char*, std::size_t));
  void take_disk_front(int n, void (stream_buffer::*out)(const unsigned char*, std::size_t));
  void take_any_front(int n, void (stream_buffer::*out)(const unsigned char*, std::size_t));
  void echo_span(const unsigned char* s, std::size_t n);
  void write_or_exit(int c);
  void shift_replacements(int n);
  void empty_to_mark(callback_t start_marked);

  // watched - what is left of the n oldest bytes for the walk to encode,
  // once the watch has been told of them
  int watched(int n);

  bool start_marked_reached() const { return buffer_marked ? buffer_mark == 0 : buffer_read == 0; }

  input& in_;
  output& out_;
  encoder& enc_;
  decoder& dec_;
  reporter log_;

  // --- the store ---------------------------------------------------------
  unsigned char mem_buffer_start[mem_buffer_size];
  unsigned char* const mem_buffer_end = mem_buffer_start + mem_buffer_size;
  unsigned char* mem_buffer_next_empty = mem_buffer_start;  // the oldest byte held in memory
  unsigned char* mem_buffer_next_fill = mem_buffer_start;   // where the next byte is stored
  int mem_buffer_filled = 0;

  std::FILE* disk_buffer = nullptr;   // null until the first shunt
  std::string disk_buffer_directory;  // where it is created; empty: the working directory
  long long disk_buffer_start = 0;    // file offset of the oldest byte on disk
  int disk_buffer_filled = 0;         // bytes held on disk
  long long disk_buffer_sought = 0;   // where the stream stands
  bool disk_writing = false;          // an update stream needs a seek between write and read

  int buffer_filled = 0;
  int buffer_read = 0;
  int buffer_mark = 0;
  bool buffer_marked = false;

  // --- the walks' slots ----------------------------------------------------
  int buffer_char = EOF;                   // the current character, or -1
  char* callback_save = nullptr;           // where saving callbacks store
  const char* callback_compare = nullptr;  // the rest of a pattern to match
  int callback_match = 0;                  // the character a matching callback seeks
  int count = 0;                           // what the counting callbacks count down or up
  int taken_char = EOF;                    // the character one_char took, or a full fill removed
  bool after_cr = false;                   // the line callbacks' last character was a CR
  bool matched = false;                    // a comparison's or a search's outcome
  front_watch watch_;                      // the decoding walk's, for its duration

  // --- replacements --------------------------------------------------------
  int replacement_starts[max_replacements] = {};
  int replacement_ends[max_replacements] = {};
  const char* replacement_strings[max_replacements] = {};
  int replacements_count = 0;

  // decode_lines' decoded text before it is stored
  unsigned char decoded_lines_[decoded_lines_size + decode_slack];
};

}  // namespace trailmarker
