// bench/micro.cpp - micro-benchmarks of the filter's hot loops.
//
// Each benchmark points the library's streams at memory (input) and at
// /dev/null (output) and runs one walk over a generated body: the echo walk
// of an attachment, the decoding walk of quoted-printable and base64 text,
// the encoder for each encoding (encode_span, as the walks call it), and
// removal from the front of a full ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "buffer/marked_output.h"
#include "buffer/scanning.h"
#include "buffer/store.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"
#include "mime/boundaries.h"

namespace trailmarker {
namespace {

void quiet_sink(int, bool, const char*) {}

// base64_body - lines of 76 base64 characters, about size bytes
std::string base64_body(std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  unsigned x = 12345;
  while (s.size() < size) {
    for (int i = 0; i < 76; ++i) {
      x = x * 1103515245u + 12345u;
      s += alphabet[(x >> 16) & 63];
    }
    s += '\n';
  }
  return s;
}

// text_body - plain text lines of 72 characters with some 8-bit bytes
std::string text_body(std::size_t size) {
  std::string s;
  unsigned x = 777;
  while (s.size() < size) {
    for (int i = 0; i < 72; ++i) {
      x = x * 1103515245u + 12345u;
      const unsigned r = (x >> 16) % 64;
      s += r < 10 ? ' ' : r == 63 ? '\xe9' : static_cast<char>('a' + r % 26);
    }
    s += '\n';
  }
  return s;
}

// qp_body - text_body in quoted-printable
std::string qp_body(std::size_t size) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  for (char ch : text_body(size)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || c == '=') {
      s += '=';
      s += hex[c >> 4];
      s += hex[c & 15];
    } else {
      s += ch;
    }
  }
  return s;
}

// Streams - memory input, /dev/null output, an idle library
class Streams {
 public:
  explicit Streams(const std::string& bytes) : bytes_(bytes) {
    log_sink = quiet_sink;
    sink_ = std::fopen("/dev/null", "w");
    output_stream = sink_;
  }

  ~Streams() {
    close_input();
    std::fclose(sink_);
  }

  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // rewind - the whole input again, an empty buffer, idle codecs
  void rewind() {
    close_input();
    source_ = fmemopen(bytes_.data(), bytes_.size(), "r");
    input_stream = source_;
    reset_buffer();
    reset_char_io();
    replacements_count = 0;
    encoding = decoding = encoding_t::unencoded;
    encoding_filled = encoding_echoed = decoding_filled = decoding_white = 0;
  }

 private:
  void close_input() {
    if (source_ != nullptr) std::fclose(source_);
    source_ = nullptr;
  }

  std::string bytes_;
  std::FILE* source_ = nullptr;
  std::FILE* sink_ = nullptr;
};

constexpr std::size_t body_size = 4 << 20;
constexpr const char* boundary = "--=_bench";

std::string with_delimiter(const std::string& body) { return body + boundary + "--\n"; }

void BM_EchoWalk(benchmark::State& state) {
  Streams streams(with_delimiter(base64_body(body_size)));
  for (auto _ : state) {
    streams.rewind();
    echo_to_boundary(boundary);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_size));
}

BENCHMARK(BM_EchoWalk)->Unit(benchmark::kMillisecond);

void decoding_walk(benchmark::State& state, const std::string& body, encoding_t e) {
  Streams streams(with_delimiter(body));
  for (auto _ : state) {
    streams.rewind();
    decoding = encoding = e;
    decode_and_read_to_boundary_encoding_when_full(boundary);
    encode_lookbehind();
    finish_encoding();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodingWalkUnencoded(benchmark::State& state) {
  decoding_walk(state, text_body(body_size), encoding_t::unencoded);
}

void BM_DecodingWalkQuotedPrintable(benchmark::State& state) {
  decoding_walk(state, qp_body(body_size), encoding_t::quoted_printable);
}

void BM_DecodingWalkBase64(benchmark::State& state) {
  decoding_walk(state, base64_body(body_size), encoding_t::base64);
}

BENCHMARK(BM_DecodingWalkUnencoded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodingWalkQuotedPrintable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodingWalkBase64)->Unit(benchmark::kMillisecond);

void encoder(benchmark::State& state, encoding_t e) {
  Streams streams("");
  std::string text = text_body(1 << 20);
  for (char& c : text) {
    if (c == '\n') c = '\r';  // lines end in CR LF inside the program
  }
  std::string crlf;
  for (char c : text) {
    crlf += c;
    if (c == '\r') crlf += '\n';
  }
  for (auto _ : state) {
    streams.rewind();
    encoding = e;
    encode_span(reinterpret_cast<const unsigned char*>(crlf.data()), crlf.size());
    finish_encoding();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(crlf.size()));
}

void BM_EncodeUnencoded(benchmark::State& state) { encoder(state, encoding_t::unencoded); }

void BM_EncodeQuotedPrintable(benchmark::State& state) {
  encoder(state, encoding_t::quoted_printable);
}

void BM_EncodeBase64(benchmark::State& state) { encoder(state, encoding_t::base64); }

BENCHMARK(BM_EncodeUnencoded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQuotedPrintable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);

bool take_all() { return true; }

// front_removal - a full ring of lines filled (untimed), then removed from
// the front by remove (timed)
void front_removal(benchmark::State& state, const std::string& body, void (*remove)()) {
  Streams streams(body);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    streams.rewind();
    fill(take_all, when_full_t::shunt);
    state.ResumeTiming();
    bytes += buffer_filled;
    remove();
  }
  state.SetBytesProcessed(bytes);
}

void BM_FrontRemovalEcho(benchmark::State& state) {
  front_removal(state, base64_body(mem_buffer_full_at - 100), echo_buffer);
}

void BM_FrontRemovalEncode(benchmark::State& state) {
  front_removal(state, text_body(mem_buffer_full_at - 100), [] {
    encoding = encoding_t::quoted_printable;
    encode_front(buffer_filled);
  });
}

BENCHMARK(BM_FrontRemovalEcho);
BENCHMARK(BM_FrontRemovalEncode);

}  // namespace
}  // namespace trailmarker

BENCHMARK_MAIN();
