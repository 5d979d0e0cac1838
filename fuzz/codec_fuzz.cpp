// fuzz/codec_fuzz.cpp - the decoder feeding the encoder, and the encoder's
// output read back through the decoder.
//
// The first byte chooses the decoding and the encoding; the rest is text as
// it reaches the decoder, LF already turned into CR LF as input is read.
// Properties checked besides memory safety:
// - the decoder never takes back more than the blanks it just delivered;
// - quoted-printable output lines stay within 76 characters, base64 lines
//   within 72, and only printable ASCII is written;
// - text encoded as quoted-printable or base64 and read back (LF becoming
//   CR LF again) decodes to exactly the bytes that were encoded;
// - encode_span, the bulk encoder, writes what encodechar writes byte by
//   byte and leaves the same state, with the text split into spans and
//   single characters at points the input chooses, with the 64-byte vector
//   paths and without them;
// - decode_lines_ahead, the bulk decoder of whole lines as read, takes the
//   lines it should and delivers what decodechar delivers for them stored,
//   leaving the same state, with and without the 64-byte vector paths;
// - base64, byte by byte and in bulk, decodes as a plain decoder of the
//   tests' own does (tests/support/base64_reference.h), the end of the
//   text closing its last group.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/target_support.h"
#include "tests/support/base64_reference.h"

namespace trailmarker::fuzz {

// as_read - bytes as get() hands them on: every LF preceded by a CR
static std::string as_read(const std::uint8_t* data, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') s += '\r';
    s += static_cast<char>(data[i]);
  }
  return s;
}

// decode_all - decode text the way the buffer does: take back what the
// decoder asks, append what it delivers; end with -1 (what it delivers
// appended too) and finish_decoding unless the text is to be taken as it
// stands
static std::string decode_all(decoder& d_, const std::string& text, bool finish = true) {
  std::string out;
  std::size_t blanks = 0;  // blanks at the end of out
  const auto deliver = [&](int c) {
    if (c < 0) return;
    out += static_cast<char>(c);
    blanks = (c == ' ' || c == '\t') ? blanks + 1 : 0;
  };
  for (std::size_t i = 0; i < text.size() + (finish ? 1 : 0); ++i) {
    const int c = i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
    const decode_t d = d_.decodechar(c);
    if (d.r < 0 || static_cast<std::size_t>(d.r) > blanks) fail("decoder takes back too much");
    out.resize(out.size() - static_cast<std::size_t>(d.r));
    blanks -= static_cast<std::size_t>(d.r);
    deliver(d.c1);
    deliver(d.c2);
    deliver(d.c3);
  }
  if (finish) d_.finish_decoding();
  return out;
}

static void encode_all(encoder& e, const std::string& text) {
  for (char ch : text) e.encodechar(static_cast<unsigned char>(ch));
  e.finish_encoding();
}

// encode_in_spans - text through encode_span in pieces, with one byte in
// every piece given to encodechar instead; the pieces' lengths cycle
// through the bytes of lengths
static void encode_in_spans(encoder& e, const std::string& text, const std::string& lengths) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size(), k = 0;
  while (left > 0) {
    std::size_t n =
        lengths.empty() ? left : static_cast<unsigned char>(lengths[k++ % lengths.size()]);
    if (n > left) n = left;
    e.encode_span(p, n);
    p += n;
    left -= n;
    if (left > 0) {
      e.encodechar(*p++);
      --left;
    }
  }
  e.finish_encoding();
}

static void check_lines(const std::string& out, std::size_t longest, encoding_t encoding) {
  std::size_t line = 0;
  for (char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (c < 32 || c > 126) {
      if (c != '\t' || encoding == encoding_t::base64) fail("encoder wrote a raw control byte");
    }
    if (++line > longest) fail("encoded line too long");
  }
}

}  // namespace trailmarker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  if (size == 0) return 0;
  const auto chosen = [](int v) { return static_cast<encoding_t>(v % 3); };
  const std::string text = as_read(data + 1, size - 1);

  // Decoded text into the encoder, as a text section is re-encoded.
  const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    const auto r = std::make_unique<run_state>();
    r->dec().start(chosen(data[0]));
    r->enc().set_encoding(chosen(data[0] / 3));
    const std::string decoded = decode_all(r->dec(), text);
    if (r->dec().current_decoding() == encoding_t::base64 && decoded != test::base64_reference(raw))
      fail("decodechar decodes base64 otherwise than the plain decoder");
    encode_all(r->enc(), decoded);
  }

  // The bulk decoder against the byte-by-byte one on the lines of the text,
  // in the decoding chosen first, from the state the lines up to the first
  // LF at or after a point the top bits choose leave; the longest line and
  // the first byte that stops it chosen by the first byte too.  Both ways
  // of the bulk decoder: 16-byte blocks, and 64-byte ones where the
  // processor has them.
  for (const bool wide : {false, true}) {
    const std::size_t cut = raw.find('\n', data[0] / 27u);
    const std::size_t prefix = cut == std::string::npos ? 0 : cut + 1;
    const std::string body = raw.substr(prefix);
    const std::size_t longest = data[0] % 7 == 0 ? std::size_t{1} << 20 : 2 + data[0] % 7 * 13u;
    const int stop = (data[0] & 16) != 0 ? '-' : -1;
    const auto by_bytes = std::make_unique<run_state>();
    const auto at_once = std::make_unique<run_state>();
    at_once->dec().set_wide_paths(wide && has_wide_paths());
    std::string before;  // what the lines before the body decode to
    for (run_state* r : {by_bytes.get(), at_once.get()}) {
      r->dec().start(chosen(data[0]));
      before = decode_all(r->dec(), as_read(data + 1, prefix), false);
    }
    // Room for all, or for about half: the output must stay within it
    // and the slack after it, which the sanitizer sees.
    const std::size_t room =
        longest + 3 + ((data[0] & 32) != 0 ? 2 * body.size() : body.size() / 2);
    std::vector<unsigned char> out(room + decode_slack);
    const lines_decoded d =
        at_once->dec().decode_lines_ahead(reinterpret_cast<const unsigned char*>(body.data()),
                                          body.size(), out.data(), room, longest, stop);
    const std::string got(reinterpret_cast<const char*>(out.data()), d.written);
    // The line after the last one taken is one it must not take.
    const std::size_t lf = body.find('\n', d.taken);
    const char head = d.taken < body.size() && body[d.taken] != '\n' ? body[d.taken] : '\r';
    if (d.taken < body.size() && lf != std::string::npos && lf - d.taken + 2 <= longest &&
        head != stop && d.written + longest + 3 <= room)
      fail("decode_lines_ahead stops before a line it should take");
    if (d.taken != 0 && body[d.taken - 1] != '\n') fail("decode_lines_ahead takes part of a line");
    const std::string expected =
        decode_all(by_bytes->dec(), as_read(data + 1 + prefix, d.taken), false);
    if (got != expected) fail("decode_lines_ahead delivers other bytes than decodechar");
    const decoder::decoder_probe held = at_once->dec().probe(), by_byte = by_bytes->dec().probe();
    if (held.filled != by_byte.filled || held.white != by_byte.white)
      fail("decode_lines_ahead leaves another state than decodechar");
    if (at_once->dec().current_decoding() == encoding_t::base64) {
      const decode_t end = at_once->dec().finish_decoding();
      std::string closed = before + got;
      for (int c : {end.c1, end.c2, end.c3}) {
        if (c != EOF) closed += static_cast<char>(c);
      }
      if (closed != test::base64_reference(raw.substr(0, prefix + d.taken)))
        fail("decode_lines_ahead decodes base64 otherwise than the plain decoder");
    }
  }

  // The bulk encoder against the byte-by-byte one, in the encoding chosen
  // by the top bits, the text split where its first bytes say; without the
  // 64-byte vector paths and, where the processor has them, with them.
  const encoding_t trip = chosen(data[0] / 9);
  const auto by_chars = std::make_unique<run_state>();
  by_chars->enc().set_encoding(trip);
  encode_all(by_chars->enc(), text);
  const std::string expected = by_chars->captured();
  for (const bool wide : {false, true}) {
    if (wide && !has_wide_paths()) continue;
    const auto in_spans = std::make_unique<run_state>();
    in_spans->enc().set_wide_paths(wide);
    in_spans->enc().set_encoding(trip);
    encode_in_spans(in_spans->enc(), text, text.substr(0, 3));
    if (in_spans->captured() != expected) fail("encode_span writes other bytes than encodechar");
    const encoder::encoder_probe spans = in_spans->enc().probe(), chars = by_chars->enc().probe();
    if (spans.echoed != chars.echoed || spans.filled != chars.filled)
      fail("encode_span leaves another state than encodechar");
  }

  // Round trip through that encoder.
  if (trip == encoding_t::unencoded) return 0;
  const std::string encoded = by_chars->captured();
  check_lines(encoded, trip == encoding_t::base64 ? 72 : 76, trip);
  const auto back = std::make_unique<run_state>();
  back->dec().start(trip);
  if (decode_all(back->dec(), as_read(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                      encoded.size())) != text)
    fail("decoding the encoded text does not give it back");
  return 0;
}
