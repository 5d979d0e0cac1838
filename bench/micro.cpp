// bench/micro.cpp - micro-benchmarks of the filter's hot loops.
//
// Each benchmark gives a fresh message state memory input and an output
// that is thrown away, and runs one walk over a generated body: the echo walk
// of an attachment, the decoding walk of quoted-printable and base64 text,
// the encoder for each encoding (encode_span, as the walks call it), and
// removal from the front of a full ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "buffer/stream_buffer.h"
#include "codec/base64_rules.h"
#include "codec/qp_rules.h"

namespace trailmarker {
namespace {

class quiet_log final : public log_t {
 public:
  void write(int, const char*, bool, int) override {}
};

// base64_body - lines of 76 base64 characters, about size bytes
std::string base64_body(std::size_t size) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < size) {
    for (int i = 0; i < 76; ++i) {
      x = x * 1103515245u + 12345u;
      s += base64_alphabet[(x >> 16) & 63];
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
  std::string s;
  for (char ch : text_body(size)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || c == qp_escape) {
      const auto escaped = qp_escaped(c);
      s.append(escaped.data(), escaped.size());
    } else {
      s += ch;
    }
  }
  return s;
}

// layers - the layers a walk holds up to the buffer, as a run makes them
struct layers {
  layers(byte_source& source, byte_sink& sink, log_t& log)
      : in(source),
        out(sink),
        enc(out),
        dec(reporter(&log)),
        buf(in, out, enc, dec, reporter(&log)) {}

  input in;
  output out;
  encoder enc;
  decoder dec;
  stream_buffer buf;
};

// Streams - memory input, output thrown away, and for each rewind fresh
// layers
class Streams {
 public:
  explicit Streams(const std::string& bytes) : bytes_(bytes) {}

  // rewind - the whole input again through fresh layers: an empty buffer,
  // idle codecs
  layers& rewind() {
    state_.reset();
    input_ = std::make_unique<memory_source>(bytes_);
    state_ = std::make_unique<layers>(*input_, sink_, log_);
    return *state_;
  }

 private:
  std::string bytes_;
  quiet_log log_;
  discarding_sink sink_;
  std::unique_ptr<memory_source> input_;
  std::unique_ptr<layers> state_;
};

constexpr std::size_t body_size = 4 << 20;
constexpr const char* boundary = "--=_bench";

std::string with_delimiter(const std::string& body) { return body + boundary + "--\n"; }

void BM_EchoWalk(benchmark::State& state) {
  Streams streams(with_delimiter(base64_body(body_size)));
  for (auto _ : state) {
    streams.rewind().buf.walk_to_line(walk_t::echo, boundary);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_size));
}

BENCHMARK(BM_EchoWalk)->Unit(benchmark::kMillisecond);

void decoding_walk(benchmark::State& state, const std::string& body, encoding_t e) {
  Streams streams(with_delimiter(body));
  for (auto _ : state) {
    layers& m = streams.rewind();
    m.dec.start(e);
    m.enc.set_encoding(e);
    m.buf.walk_to_line(walk_t::decode, boundary);
    m.buf.encode_lookbehind();
    m.enc.finish_encoding();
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

void encoding_run(benchmark::State& state, encoding_t e) {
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
    layers& m = streams.rewind();
    m.enc.set_encoding(e);
    m.enc.encode_span(reinterpret_cast<const unsigned char*>(crlf.data()), crlf.size());
    m.enc.finish_encoding();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(crlf.size()));
}

void BM_EncodeUnencoded(benchmark::State& state) { encoding_run(state, encoding_t::unencoded); }

void BM_EncodeQuotedPrintable(benchmark::State& state) {
  encoding_run(state, encoding_t::quoted_printable);
}

void BM_EncodeBase64(benchmark::State& state) { encoding_run(state, encoding_t::base64); }

BENCHMARK(BM_EncodeUnencoded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQuotedPrintable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);

// front_removal - a full ring of lines filled (untimed), then removed from
// the front by remove (timed)
void front_removal(benchmark::State& state, const std::string& body, void (*remove)(layers&)) {
  Streams streams(body);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    layers& m = streams.rewind();
    m.buf.fill_all();
    state.ResumeTiming();
    bytes += m.buf.filled();
    remove(m);
  }
  state.SetBytesProcessed(bytes);
}

void BM_FrontRemovalEcho(benchmark::State& state) {
  front_removal(state, base64_body(mem_buffer_full_at - 100),
                [](layers& m) { m.buf.echo_buffer(); });
}

void BM_FrontRemovalEncode(benchmark::State& state) {
  front_removal(state, text_body(mem_buffer_full_at - 100), [](layers& m) {
    m.enc.set_encoding(encoding_t::quoted_printable);
    m.buf.encode_front(m.buf.filled());
  });
}

BENCHMARK(BM_FrontRemovalEcho);
BENCHMARK(BM_FrontRemovalEncode);

}  // namespace
}  // namespace trailmarker

BENCHMARK_MAIN();
