// tests/unit/buffer/fast_path_test.cpp - the bulk paths against the byte
// paths they stand for.
//
// The buffer reads whole lines from the input's read-ahead at once where it
// holds them (a line stored, lines passed, decoded or taken as header
// lines), and a byte at a time where it does not.  Fed reads of one byte,
// no line is ever whole in the read-ahead and every step goes a byte at a
// time; fed whole reads, the bulk paths run.  Each must leave what the
// other leaves: the same bytes held and written, the same positions and
// mark, the same store (through probe()), the codecs holding the same, the
// same log and the same input still to come.  echo_front and encode_front
// of n bytes must leave what n removals of one byte leave.  Each case runs
// both ways from the same start, at the ring's edge, next to the full mark
// and across the disk part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "buffer/stream_buffer.h"
#include "codec/wide_paths.h"
#include "mime/header_block.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker::test {
namespace {

struct state {
  bool result;
  std::string held, written, rest, log;
  int filled, memory, disk, read, mark, ring_fill, ring_empty;
  bool marked, disk_file;
  int encoder_filled, encoder_echoed, decoder_filled, decoder_white;

  auto tie() const {
    return std::tie(result, held, written, rest, log, filled, memory, disk, read, mark, ring_fill,
                    ring_empty, marked, disk_file, encoder_filled, encoder_echoed, decoder_filled,
                    decoder_white);
  }

  bool operator==(const state& o) const { return tie() == o.tie(); }

  // Printed when two runs differ: every field, the texts escaped and cut.
  friend std::ostream& operator<<(std::ostream& out, const state& s) {
    const auto cut = [](const std::string& t) { return escaped(t.substr(0, 120)); };
    return out << "{result " << s.result << ", held " << s.held.size() << " \"" << cut(s.held)
               << "\", written " << s.written.size() << " \"" << cut(s.written) << "\", rest \""
               << cut(s.rest) << "\", log \"" << cut(s.log) << "\", filled " << s.filled
               << ", memory " << s.memory << ", disk " << s.disk << ", read " << s.read << ", mark "
               << s.mark << (s.marked ? " set" : "") << ", ring " << s.ring_empty << " to "
               << s.ring_fill << (s.disk_file ? ", file" : "") << ", encoder " << s.encoder_filled
               << "/" << s.encoder_echoed << ", decoder " << s.decoder_filled << "/"
               << s.decoder_white << "}";
  }
};

// whole_reads - reads as large as the input asks for
constexpr unsigned whole_reads = 1u << 30;

// chunked_source - the bytes in reads of 1 to `most` bytes, the sizes drawn
class chunked_source final : public byte_source {
 public:
  chunked_source(std::string bytes, unsigned most, unsigned seed)
      : bytes_(std::move(bytes)), most_(most), rng_(seed) {}

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override {
    const std::size_t k = std::min({n, bytes_.size() - given_, std::size_t{1} + rng_() % most_});
    std::memcpy(into, bytes_.data() + given_, k);
    given_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  std::string bytes_;
  std::size_t given_ = 0;
  unsigned most_;
  std::mt19937 rng_;
};

struct FastPath : buffer_state {
  // capture - everything a run leaves: the buffer's positions and store,
  // what the codecs hold, the log, the bytes held, what was written (the
  // encoder finished first) and what get() still hands out
  state capture(bool result) {
    const stream_buffer& b = buf();
    const stream_buffer::buffer_probe p = b.probe();
    const encoder::encoder_probe e = enc().probe();
    const decoder::decoder_probe d = dec().probe();
    std::string log;
    for (const std::string& line : log_lines()) log += line + "\n";
    state s{result,
            buffered(),
            "",
            "",
            log,
            b.filled(),
            p.memory,
            p.disk,
            b.read_position(),
            b.mark_position(),
            p.ring_fill,
            p.ring_empty,
            b.marked(),
            p.disk_file,
            e.filled,
            e.echoed,
            d.filled,
            d.white};
    enc().finish_encoding();
    s.written = output();
    for (int c = in().get(); c != EOF && s.rest.size() < 300; c = in().get()) {
      s.rest += static_cast<char>(c);
    }
    return s;
  }

  // buffer_lines - a buffer of lines with a disk part (or none) and the ring
  // wrapping, read up to `read` (where the lines reach so far), marked at
  // `mark` (or not)
  void buffer_lines(int offset, bool disk, int read, int mark, bool marked) {
    reset_all();
    buf().start_ring_at(offset);
    std::string lines;
    for (int i = 0; static_cast<int>(lines.size()) < (disk ? 2 * full : full / 2); ++i) {
      lines += slice(sample(300), i % 200, 1 + i % 97) + "\n";
    }
    // The lines stored up to read are the read part; a line end that read
    // would cut between its CR and LF becomes an x
    std::string first;
    std::size_t i = 0;
    for (int stored = 0; i < lines.size() && stored < read; ++i) {
      const bool line_end = lines[i] == '\n';
      first += line_end && stored + 2 > read ? 'x' : lines[i];
      stored += line_end && stored + 2 <= read ? 2 : 1;
    }
    hold(first, lines.substr(i));
    if (marked) buf().set_mark(mark);
  }
};

// A line end that fits, one that fits only with its CR, one that does not,
// no line end, an empty line, CR LF input and an input too long for memory.
const std::string fill_inputs[] = {
    "abc\ndef\n", "\n\nx", "x\r\ny\n", "no line end", "", "\r\n", sample(70000) + "\nrest\n"};

// A header line stored from the read-ahead at once leaves what it leaves
// stored a byte at a time.
TEST_F(FastPath, a_line_stored_at_once_leaves_what_it_leaves_a_byte_at_a_time) {
  for (const int offset : {0, 100, mem_buffer_size - 3, mem_buffer_size - 1}) {
    for (const int before : {0, 10, full - 80, full - 3, full - 2, full - 1, full}) {
      for (const std::string& text : fill_inputs) {
        for (const bool lf_due : {false, true}) {
          state runs[2];
          for (const bool bulk : {false, true}) {
            reset_all();
            buf().start_ring_at(offset);
            store_raw(sample(before));
            chunked_source source((lf_due ? "\n" : "") + text, bulk ? whole_reads : 1, 1);
            in().reset_input_to(source);
            if (lf_due) (void)in().get();  // the CR handed out, its LF still due
            const bool r = buf().fill_header_line();
            runs[bulk] = capture(r);
          }
          SCOPED_TRACE(::testing::Message()
                       << "offset " << offset << ", before " << before << ", input "
                       << escaped(text.substr(0, 20)) << ", lf_due " << lf_due);
          EXPECT_EQ(runs[0], runs[1]);
        }
      }
    }
  }
}

TEST_F(FastPath, echo_front_and_encode_front_leave_what_removals_of_one_byte_leave) {
  for (const int offset : {0, mem_buffer_size - 7}) {
    for (const bool disk : {false, true}) {
      for (const int n : {1, 77, 1500, shunted + 5}) {
        for (const int mark : {0, n - 1, n, n + 1}) {
          for (const bool marked : {false, true}) {
            for (const int e : {-1, 0, 1, 2}) {    // -1: echo, else encode with encoding e
              if (!marked && mark != 0) continue;  // the mark counts only when set
              buffer_lines(offset, disk, n, mark, marked);
              if (buf().read_position() != n || mark > buf().filled()) continue;
              state runs[2];
              for (const bool bulk : {false, true}) {
                buffer_lines(offset, disk, n, mark, marked);
                if (e >= 0) enc().set_encoding(static_cast<encoding_t>(e));
                for (int k = 0; k < (bulk ? 1 : n); ++k) {
                  const int taken = bulk ? n : 1;
                  e < 0 ? buf().echo_front(taken) : buf().encode_front(taken);
                }
                runs[bulk] = capture(true);
              }
              SCOPED_TRACE(::testing::Message()
                           << "offset " << offset << ", disk " << disk << ", n " << n << ", mark "
                           << mark << ", marked " << marked << ", encoding " << e);
              EXPECT_EQ(runs[0], runs[1]);
            }
          }
        }
      }
    }
  }
}

// walk_text - about n bytes of lines as read: escapes of either case, soft
// breaks, blanks a line end takes back (and escaped ones it keeps), lone CRs, "=" without hex
// digits, base64 groups across lines and padding, NUL and 0xFF, lines beginning with "-" (the
// delimiter's first byte in these cases), empty lines and lines too long to be stored whole
std::string walk_text(std::mt19937& rng, int n) {
  static const std::string pieces[] = {"word",  " ",
                                       "\t",    "\n",
                                       "\n",    "=3D",
                                       "=3d",   "=20",
                                       "=09 ",  "=\n",
                                       "=4",    "= ",
                                       "=",     "\r",
                                       "QUJD",  "Zm9vYmFy",
                                       "YQ==",  std::string(1, '\0'),
                                       "\xff",  "  \n",
                                       "\t=\n", std::string(57, 'Q') + "\n"};
  std::string s;
  while (static_cast<int>(s.size()) < n) {
    const auto r = static_cast<unsigned>(rng() % 200);
    s += r == 0 ? std::string(999, 'a') : r < 4 ? "\n-" : pieces[r % std::size(pieces)];
  }
  return s;
}

// clean_qp_text - about n bytes of quoted-printable lines as mail carries
// them: words, escapes, soft breaks, empty lines and lines beginning with
// "-", so that whole blocks decode at once; one in 40 pieces something a
// line must decide on its own (a lone CR, a bad escape, a blank before
// the line end)
std::string clean_qp_text(std::mt19937& rng, int n) {
  static const std::string pieces[] = {"the ", "word", "=C3=A9", "=E2=82=AC", "=3d",   "=\n",
                                       "\n",   "\n\n", "\n-",    "=20\n",     "x=\n-", "\t"};
  static const std::string odd[] = {"\r", "=4", "= ", "  \n", "=\r\n"};
  std::string s;
  while (static_cast<int>(s.size()) < n) {
    s += rng() % 40 == 0 ? odd[rng() % std::size(odd)] : pieces[rng() % std::size(pieces)];
  }
  return s;
}

// Each walk to a delimiter line (a line beginning with "-", or none: to the
// end of input) fed whole reads, with the 64-byte vector paths off and on
// where the processor has them, leaves what it leaves fed a byte at a
// time: lines echoed at once, decoded at once, stored at once and emptied
// from the front in runs, against line by line and byte by byte.  Held
// before the walk: up to and past what the walk keeps before a line (the
// front emptied first), at times with a disk part (no lines decoded at once).
TEST_F(FastPath, walks_fed_whole_reads_leave_what_they_leave_fed_a_byte_at_a_time) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const walk_t how = round % 5 < 3    ? walk_t::decode
                       : round % 5 == 3 ? walk_t::echo
                                        : walk_t::skip;
    const auto decoding_used = static_cast<encoding_t>(rng() % 3);
    const auto encoding_used = static_cast<encoding_t>(rng() % 3);
    // Anywhere in the ring, every fifth round just before its end
    const int offset = round % 5 == 0 ? mem_buffer_size - 1 - static_cast<int>(rng() % 64)
                                      : static_cast<int>(rng() % mem_buffer_size);
    // Every eighth round, lines that decode to a byte or two or none, with
    // the ring held to a byte or two of the walk's limit: the front emptied
    // by so little
    const bool short_lines = round % 8 == 7;
    const int held = short_lines      ? line_start_limit - static_cast<int>(rng() % 3)
                     : round % 4 == 0 ? line_start_limit - static_cast<int>(rng() % 3000)
                                      : static_cast<int>(rng() % static_cast<unsigned>(full + 1));
    const bool disk = round % 9 == 4;
    const int mark = static_cast<int>(rng() % static_cast<unsigned>(held + 1));
    const bool marked = rng() % 2 == 0;
    const char* head = rng() % 2 == 0 ? "-" : "";
    std::string text;
    if (short_lines) {
      static const std::string few[] = {"x=\n", "=\n", "\n", "xy\n", "QQ==\n", "QUI=\n"};
      while (text.size() < 3000) text += few[rng() % std::size(few)];
    } else if (round % 3 == 1) {
      text = clean_qp_text(rng, 100 + static_cast<int>(rng() % 45000));
    } else {
      text = walk_text(rng, 100 + static_cast<int>(rng() % 45000));
    }
    const std::string held_text = walk_text(rng, held).substr(0, static_cast<std::size_t>(held));
    const auto seed = static_cast<unsigned>(rng());
    // A byte at a time (0), and whole reads with the 64-byte vector paths
    // off (1) and on where the processor has them (2)
    state runs[3];
    for (const int way : {1, 2, 0}) {
      reset_all();
      const bool wide = way == 2 && has_wide_paths();
      enc().set_wide_paths(wide);
      dec().set_wide_paths(wide);
      buf().start_ring_at(offset);
      if (disk) fill_buffer(sample(full + 100));
      store_raw(held_text);
      buf().read_buffer();
      if (marked) buf().set_mark(mark);
      dec().start(decoding_used);
      enc().set_encoding(encoding_used);
      chunked_source source(text, way == 0 ? 1 : whole_reads, seed);
      in().reset_input_to(source);
      buf().walk_to_line(how, head);
      runs[way] = capture(true);
    }
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ", walk " << static_cast<int>(how) << ", held " << held
                 << ", disk " << disk << ", head \"" << head << "\"");
    for (const int way : {1, 2}) {
      SCOPED_TRACE(way == 1 ? "16-byte blocks" : "64-byte blocks");
      EXPECT_EQ(escaped(runs[0].held), escaped(runs[way].held));
      EXPECT_EQ(first_difference(runs[0].written, runs[way].written), "");
      EXPECT_EQ(runs[0], runs[way]);
    }
  }
}

// header_block_text - about n bytes of header lines: names not kept, names
// that are kept in either case and names close to them, continuation lines,
// bursts of more "Content-" headers than are saved, lines longer than
// memory, a kept header too long to save, CR LF, lone CRs, a line beginning
// with a CR, NUL and 0xFF; then an empty line and a body, or the input ends
// inside the block (inside a line, at times)
std::string header_block_text(std::mt19937& rng, int n) {
  static const std::string kept[] = {"Content-Type: text/plain; charset=utf-8",
                                     "content-transfer-encoding: base64",
                                     "MIME-Version: 1.0",
                                     "mime-version: 2.0 (odd)",
                                     "Content-Disposition: attachment",
                                     "CONTENT-ID: <x@y>"};
  static const std::string unkept[] = {"X-Trace-", "Received", "subject", "DKIM-Signature",
                                       "from",     "Zz",       "_"};
  static const std::string near[] = {
      "Contents: no", "Content: no", "MIME-Versio: no", "MIME: no", "Mx: y", "C", "m",
      "content",      "c-: z"};
  static const std::string odd[] = {
      "X-Cr: a\r", "X-\rY: z", "\r", "\rX-Odd: y", std::string("X-Nul: \0\xff", 10), " \r"};
  const auto words = [&](int k) {
    std::string w;
    for (int i = 0; i < k; ++i) w += i % 7 == 3 ? " caf\xc3\xa9" : " word";
    return w;
  };
  std::string s;
  for (int i = 0; static_cast<int>(s.size()) < n; ++i) {
    const auto r = static_cast<unsigned>(rng() % 200);
    if (r < 110) {
      s += unkept[rng() % std::size(unkept)] + std::to_string(i) + ":" +
           words(static_cast<int>(rng() % 30));
    } else if (r < 134) {
      s += r % 2 == 0 ? ' ' : '\t';
      s += words(1 + static_cast<int>(rng() % 12));
    } else if (r < 150) {
      s += near[rng() % std::size(near)];
    } else if (r < 166) {
      s += kept[rng() % std::size(kept)];
    } else if (r < 168) {
      for (int k = 0; k < 20; ++k) s += "Content-X-" + std::to_string(k) + ": v\n";
      s += "X-After: burst";
    } else if (r < 172) {
      s += "X-Long: " + std::string(1000 + rng() % 90000, 'a');
    } else if (r < 173) {
      s += "Content-Type: text/plain; x=" + std::string(60000 + rng() % 10000, 'b');
    } else if (r < 185) {
      s += odd[rng() % std::size(odd)];
    } else {
      s += "Subject: a" + words(static_cast<int>(rng() % 4));
    }
    s += "\n";
  }
  switch (rng() % 4) {
    case 0: break;                                      // cut after a line
    case 1: s.resize(s.size() - 1 - rng() % 3); break;  // cut inside one
    default: s += "\nbody line\nmore\n";
  }
  return s;
}

struct HeaderWalk : FastPath {
  // record - everything a header walk leaves, as text: the buffer's
  // positions and store, what was saved and what it says, the log, the
  // bytes held, what the block writes with the saved headers left out of
  // it and written after it (so that their ranges show), and the input
  // still to come
  std::string record() {
    stream_buffer& b = buf();
    const header_block& h = headers();
    const stream_buffer::buffer_probe p = b.probe();
    std::ostringstream r;
    r << "filled " << b.filled() << ", memory " << p.memory << ", disk " << p.disk
      << (p.disk_file ? " file" : "") << ", ring " << p.ring_empty << " to " << p.ring_fill
      << ", read " << b.read_position() << ", mark " << b.mark_position()
      << (b.marked() ? " set" : "") << ", replacements " << b.replacements() << "\n";
    for (int i = 0; i < h.saved_count(); ++i) r << "saved " << escaped(h.saved_header(i)) << "\n";
    const auto analysed = [&](const char* name, bool present, const char* body) {
      if (present) r << name << " " << (body == nullptr ? "no value" : escaped(body)) << "\n";
    };
    analysed("version", h.has_version(), nullptr);
    analysed("type", h.has_type(), h.type_body());
    analysed("transfer", h.has_transfer(), h.transfer_body());
    r << "type " << h.type_index() << ", transfer " << h.transfer_index() << ", understood "
      << h.understood() << ", empty line " << h.has_empty_line() << ", attachment "
      << h.is_attachment() << "\n";
    for (const std::string& line : log_lines()) r << "log " << line << "\n";
    r << "held " << escaped(buffered()) << "\n";
    headers().remove_mime_headers();
    b.echo_buffer();
    headers().output_saved_mime_headers();
    r << "written " << escaped(output()) << "\nrest ";
    for (int c = in().get(); c != EOF; c = in().get()) r << static_cast<char>(c);
    return r.str();
  }
};

TEST_F(HeaderWalk, lines_taken_from_the_read_ahead_leave_what_the_walk_leaves) {
  // both_ways - the walk over text a byte at a time and in reads of up to
  // `most` bytes, from the ring at offset with `held` bytes held before the
  // block and a delimiter line read before it: through the same reads, or
  // stored with its last `unread` bytes left unread
  const auto both_ways = [&](const std::string& text, int offset, int held, int unread,
                             unsigned most, unsigned seed) {
    std::string runs[2];
    for (const bool bulk : {false, true}) {
      reset_all();
      buf().start_ring_at(offset);
      if (unread > 0) {
        // Stored as fill stores it: the LF of the line's end as CR LF, or
        // alone after a CR read
        const std::string delimiter = "--boundary\r";
        const auto read = delimiter.size() + 1 - static_cast<std::size_t>(unread);
        fill_buffer(sample(held) + delimiter.substr(0, read));
        buf().read_buffer();
        if (unread == 1) {
          store_raw("\n");
        } else {
          fill_buffer(delimiter.substr(read, delimiter.size() - 1 - read) + "\n");
        }
      } else {
        fill_buffer(sample(held));
      }
      chunked_source source((unread > 0 ? "" : "--boundary\n") + text, bulk ? most : 1, seed);
      in().reset_input_to(source);
      if (unread == 0) {
        buf().fill_header_line();
        buf().read_buffer();
      }
      headers().read_and_save_mime_headers();
      runs[bulk] = record();
    }
    EXPECT_EQ(first_difference(runs[0], runs[1]), "");
  };
  // The input ending, or an empty line coming, just after each kind of line
  const std::string last_lines[] = {
      "A: b",   " folded",         "\tfolded",          "\rX: y",       "\r",
      "X: y\r", "Content-Type: x", "MIME-Version: 1.0", "content-id: z"};
  for (const std::string& last : last_lines) {
    for (const char* after : {"", "\n", "\nbody\n"}) {
      for (const std::string& before : {std::string("A: b\n"), std::string("Content-Type: x\n")}) {
        SCOPED_TRACE(escaped(before + last + after));
        both_ways(before + " c\nD: e\n" + last + "\n" + after, 0, 0, 0, 40000, 1);
      }
    }
  }
  std::mt19937 rng(17);
  for (int round = 0; round < 160; ++round) {
    // Blocks larger than memory every third round, so that the front goes
    // to the temporary file mid-block
    const int size = round % 3 == 0 ? 70000 + static_cast<int>(rng() % 130000)
                                    : 50 + static_cast<int>(rng() % 12000);
    const std::string text = header_block_text(rng, size);
    // Anywhere in the ring, every fifth round just before its end; held
    // before the block: nothing, a little, or more than memory (a disk
    // part), read, and at times a little of it unread
    const int offset = round % 5 == 0 ? mem_buffer_size - 1 - static_cast<int>(rng() % 200)
                                      : static_cast<int>(rng() % mem_buffer_size);
    int held = round % 7 == 0 ? full + 500 : static_cast<int>(rng() % 3) * 1500;
    // Every sixth round, held so that a line of the block ends a byte or
    // two before memory is full, or just at it or past it
    if (round % 6 == 1) {
      int stored = 0;  // each LF stored as CR LF
      int lines = 1 + static_cast<int>(rng() % 40);
      for (std::size_t k = 0; k < text.size() && lines > 0; ++k) {
        stored += text[k] == '\n' ? 2 : 1;
        if (text[k] == '\n') --lines;
      }
      held = std::max(0, full - stored + 1 - static_cast<int>(rng() % 4));
    }
    const int unread = round % 10 == 9 ? 1 + static_cast<int>(rng() % 12) : 0;
    const auto most = static_cast<unsigned>(round % 4 == 0 ? 1 + rng() % 200 : 40000);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ", size " << size << ", offset " << offset << ", held "
                 << held << ", unread " << unread << ", reads of up to " << most);
    both_ways(text, offset, held, unread, most, static_cast<unsigned>(rng()));
  }
}

}  // namespace
}  // namespace trailmarker::test
