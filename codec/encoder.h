// codec/encoder.h - the character-at-a-time transfer encoder; writes only
// to the output it is given, through put, putstr and the output window.
//
// Quoted-printable lines hold at most 74 characters, the "=" of a soft line
// break included; a space, tab or CR is held back until the next character
// shows whether it ends a line.  Base64 lines hold 72 characters.  The end
// marker -1 flushes what is held and starts a fresh line count.
//
// A part whose text is relabelled UTF-8 is transcoded on its way to the
// transfer encoding: while transcoding is set, what encodechar and
// encode_span are given is text in the part's declared charset, converted
// a stretch at a time; encode_verbatim writes bytes that are UTF-8 already
// (the footer), after what the conversion holds and with its state back at
// the initial one.
#pragma once

#include <cstddef>
#include <string>

#include "base/char_io.h"
#include "codec/base64_rules.h"
#include "codec/qp_rules.h"
#include "codec/wide_paths.h"

namespace trailmarker {

enum class encoding_t : int { unencoded = 0, quoted_printable = 1, base64 = 2 };

class to_utf8;  // codec/charset.h

class encoder {
 public:
  // encoder - writes through out, which outlives it
  explicit encoder(output& out) : out_(out) {}

  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;

  // set_encoding - the encoding of the text that follows; the encoder must
  // be idle (after finish_encoding, or new)
  void set_encoding(encoding_t e) { encoding = e; }

  encoding_t current_encoding() const { return encoding; }

  // set_transcoding - what encodechar and encode_span are given is converted
  // by t (owned by the caller, alive until end_transcoding) on its way
  void set_transcoding(to_utf8* t) { transcoding = t; }

  bool is_transcoding() const { return transcoding != nullptr; }

  // set_wide_paths - whether the 64-byte vector paths run (where the
  // processor has them); tests turn them off to compare the two
  void set_wide_paths(bool on) { wide_paths = on; }

  // encoder_probe - what the encoder holds between calls (tests)
  struct encoder_probe {
    int filled;  // bytes held back (a blank or CR, or a base64 group)
    int echoed;  // characters written on the current output line
  };

  encoder_probe probe() const { return {encoding_filled, encoding_echoed}; }

  // encodechar - encode c (0..255), or flush with -1 (the conversion
  // finished first)
  void encodechar(int c) {
    if (transcoding != nullptr) {
      transcode_char(c);
    } else {
      encode_byte(c);
    }
  }

  // encode_span - encodechar for each of n bytes: the same output through the
  // same writes, the common bytes copied straight into the output buffer
  void encode_span(const unsigned char* s, std::size_t n);
  // encode_verbatim - encode c (0..255), never converted
  void encode_verbatim(int c);
  // end_transcoding - no conversion from now on; what it held is dropped
  void end_transcoding();
  // encode_string - encodechar for each byte of s
  void encode_string(const char* s);

  // finish_encoding - encodechar(-1)
  void finish_encoding() { encodechar(-1); }

  // encode_hex_byte - write the low eight bits of h as two upper-case hex digits
  void encode_hex_byte(unsigned int h);
  // encode_64 - write the base64 character for b (0..63)
  void encode_64(unsigned int b);

 private:
  // The output's calls, as the encoding rules write them.
  int put(int c) { return out_.put(c); }

  int putstr(const char* s) { return out_.putstr(s); }

  int putmem(const char* s, std::size_t n) { return out_.putmem(s, n); }

  std::size_t output_window(char** bytes) { return out_.output_window(bytes); }

  void commit_output(std::size_t n) { out_.commit_output(n); }

  // encode_byte, encode_bytes - encodechar and encode_span past the conversion
  void encode_byte(int c);
  void encode_bytes(const unsigned char* s, std::size_t n);
  void transcode_char(int c);
  // transcode_held - convert and encode what transcode_char collected
  void transcode_held();
  // settle - transcode_held, then the conversion back in its initial state
  void settle();
  void put_or_exit(int c);
  void putstr_or_exit(const char* s);
  void encode_escaped(int c);
  void encode_qp(int c);
  void encode_b64(int c);
  std::size_t qp_run(const unsigned char* s, std::size_t i, std::size_t n);
  std::size_t b64_run(const unsigned char* s, std::size_t i, std::size_t n);

  std::string transcode_in_;   // bytes for the conversion, collected one at a time
  std::string transcode_out_;  // its UTF-8, on the way to encode_bytes
  bool unsettled_ = false;     // text went through the conversion since it was settled

  output& out_;
  encoding_t encoding = encoding_t::unencoded;  // set at the start of each encoded text
  unsigned char encoding_buffer[4] = {};
  int encoding_filled = 0;
  int encoding_echoed = 0;
  bool wide_paths = has_wide_paths();
  // The conversion of the part's text into UTF-8, or null; owned by the caller.
  to_utf8* transcoding = nullptr;
};

}  // namespace trailmarker
