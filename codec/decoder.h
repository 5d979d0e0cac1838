// codec/decoder.h - removing a text section's transfer encoding.
//
// decodechar turns one input character into up to three output characters
// and may take back white space it delivered before (quoted-printable
// trailing blanks); decode_run decodes the runs that need no decision in
// bulk.  The buffer layer applies both to its ring in place.
#pragma once

#include "codec/encoder.h"

namespace trailmarker {

struct decode_t {
  int r;           // characters already delivered to take back
  int c1, c2, c3;  // up to three to deliver, -1 for none
};

// decode_hex - 0..15 for a hex digit of either case, else -1
int decode_hex(int c);
// decode_64 - the base64 value of c, else -1 ("=" included)
int decode_64(int c);

// What decode_lines_ahead may write past the room it is given.
inline constexpr std::size_t decode_slack = 256;

// What decode_lines_ahead took and wrote.
struct lines_decoded {
  std::size_t taken = 0;         // the bytes of the lines taken
  std::size_t written = 0;       // what they decoded to
  std::size_t last_start = 0;    // where the last of them starts
  std::size_t last_written = 0;  // where its decoding starts
  int lines = 0;
};

// Where a line decoder stopped: the bytes read and written, and whether
// the line ended.
struct line_end {
  std::size_t at;
  std::size_t written;
  bool ended;
};

class decoder {
 public:
  // decoder - warns through log; writes nothing itself
  explicit decoder(reporter log) : log_(log) {}

  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // start - the encoding of the text that follows; the decoder must be idle
  // (after finish_decoding, or new)
  void start(encoding_t e) { decoding = e; }

  encoding_t current_decoding() const { return decoding; }

  // set_wide_paths - whether the 64-byte vector paths run (where the
  // processor has them); tests turn them off to compare the two
  void set_wide_paths(bool on) { wide_paths = on; }

  // decoder_probe - what the decoder holds between calls (tests)
  struct decoder_probe {
    int filled;  // characters of an escape or a base64 group held
    int white;   // quoted-printable blanks delivered that a line end may take back
  };

  decoder_probe probe() const { return {decoding_filled, decoding_white}; }

  // decodechar - decode c (0..255), or the end of the text (-1): what it
  // delivers, and how much of what was delivered before it takes back
  decode_t decodechar(int c);

  // finish_decoding - the end of a section's text: the decoder idle again,
  // and what the end delivers handed back.  Base64 gives the one or two
  // bytes of a last group without its padding; what quoted-printable
  // holds is dropped.
  decode_t finish_decoding() {
    decode_t d = decodechar(-1);
    decoding_dropped = false;
    if (decoding != encoding_t::base64) d = decode_t{0, EOF, EOF, EOF};
    return d;
  }

  // decode_run - from p (read cursor rp, write cursor wp at w) up to end, the
  // bytes whose decoding needs no decision decoded straight through, in a
  // ring from ring_start to ring_end: quoted-printable bytes (blanks counted
  // as decodechar counts them), escapes and soft line breaks, but no CR after
  // blanks and no "=" not followed by two hex digits or CR LF; any unencoded
  // byte; base64 bytes outside the alphabet (skipped) and whole groups of
  // four alphabet characters.  Nothing may be held; a run never writes past
  // what it read.
  void decode_run(unsigned char*& rp, unsigned char*& wp, int& p, int& w, int end,
                  unsigned char* ring_start, unsigned char* ring_end);

  // decode_lines_ahead - whole lines from the n bytes at s as they are read
  // ahead (each LF standing for the CR LF get hands out) decoded into out
  // as decodechar decodes them stored, what it takes back removed.  Lines
  // are taken in order while each is at most `longest` bytes stored (an LF
  // taking two), does not begin, stored, with the byte stop_first (-1: none
  // does), and leaves room for longest + 3 bytes more in `room`; out has
  // room for room + decode_slack bytes.  A take-back reaching before the start of its
  // line ends the run (70), as it would in the buffer.
  lines_decoded decode_lines_ahead(const unsigned char* s, std::size_t n, unsigned char* out,
                                   std::size_t room, std::size_t longest, int stop_first);

 private:
  void warning(const char* message) const { log_.warning(message); }

  decode_t decode_qp(int c);
  decode_t decode_b64(int c);
  std::size_t decode_to_line_end(const unsigned char* s, std::size_t& i, std::size_t n,
                                 unsigned char* out, std::size_t o, std::size_t line_start);
  line_end qp_line(const unsigned char* s, std::size_t i, std::size_t n, unsigned char* out,
                   std::size_t o);
  line_end b64_line(const unsigned char* s, std::size_t i, std::size_t n, unsigned char* out,
                    std::size_t o);

  reporter log_;
  encoding_t decoding = encoding_t::unencoded;
  unsigned char decoding_buffer[4] = {};
  int decoding_filled = 0;
  int decoding_white = 0;
  // A base64 character that made no byte was warned of in this section.
  bool decoding_dropped = false;
  bool wide_paths = has_wide_paths();
};

}  // namespace trailmarker
