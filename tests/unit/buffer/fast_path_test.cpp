// tests/unit/buffer/fast_path_test.cpp - the bulk paths against the byte
// paths they stand for.
//
// fill_line must leave what fill(until_eol) leaves, echo_front and
// encode_front what the emptying walks leave: the same bytes held and
// written, the same positions, mark, last character and line-end flag, and
// the same input still to come.  Each case runs both ways from the same
// start, at the ring's edge, next to the full mark and across the disk part.
// decode_lines must leave what the decoding walk leaves line by line, the
// codecs' state and what the encoder wrote included.  The header walk with
// its lines taken from the read-ahead must leave what it leaves reading a
// byte at a time, where no line is ever whole in the read-ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "buffer/stream_buffer.h"
#include "mime/mime_reader.h"
#include "support/harness.h"
#include "unit/buffer/buffer_samples.h"

namespace trailmarker::test {
namespace {

struct state {
  bool result;
  std::string held, written, rest;
  int filled, mem_filled, disk_filled, read, mark, ch, offset;
  bool marked, cr_seen;

  auto tie() const {
    return std::tie(result, held, written, rest, filled, mem_filled, disk_filled, read, mark, ch,
                    offset, marked, cr_seen);
  }

  bool operator==(const state& o) const { return tie() == o.tie(); }

  // Printed when two runs differ: every field, the texts escaped and cut.
  friend std::ostream& operator<<(std::ostream& out, const state& s) {
    const auto cut = [](const std::string& t) { return escaped(t.substr(0, 120)); };
    return out << "{result " << s.result << ", held " << s.held.size() << " \"" << cut(s.held)
               << "\", written \"" << cut(s.written) << "\", rest \"" << cut(s.rest)
               << "\", filled " << s.filled << ", mem " << s.mem_filled << ", disk "
               << s.disk_filled << ", read " << s.read << ", mark " << s.mark << ", char " << s.ch
               << ", offset " << s.offset << ", marked " << s.marked << ", cr " << s.cr_seen << "}";
  }
};

struct FastPath : fresh_state {
  // held - the state after a run, nothing written out and no input read;
  // the last character taken before buffered() walks the buffer, and put
  // back after it
  state held(bool result) {
    const int ch = buffer_char;
    const std::string bytes = buffered();
    buffer_char = ch;
    return state{result,
                 bytes,
                 "",
                 "",
                 buffer_filled,
                 mem_buffer_filled,
                 disk_buffer_filled,
                 buffer_read,
                 buffer_mark,
                 ch,
                 static_cast<int>(mem_buffer_next_empty - mem_buffer_start),
                 buffer_marked,
                 after_cr};
  }

  // capture - held, what was written, and what get() still hands out
  state capture(bool result) {
    state s = held(result);
    s.written = output();
    for (int c = get(); c != EOF && s.rest.size() < 300; c = get()) s.rest += static_cast<char>(c);
    return s;
  }

  // buffer_lines - a buffer of lines with a disk part (or none) and the ring
  // wrapping, read up to `read`, marked at `mark` (or not)
  void buffer_lines(int offset, bool disk, int read, int mark, bool marked) {
    reset_all();
    start_ring_at(offset);
    std::string lines;
    for (int i = 0; static_cast<int>(lines.size()) < (disk ? 2 * full : full / 2); ++i) {
      lines += slice(sample(300), i % 200, 1 + i % 97) + "\n";
    }
    fill_buffer(lines);
    buffer_read = read;
    buffer_mark = mark;
    buffer_marked = marked;
  }
};

// A line end that fits, one that fits only with its CR, one that does not,
// no line end, an empty line, CR LF input and an input too long for memory.
const std::string fill_inputs[] = {
    "abc\ndef\n", "\n\nx", "x\r\ny\n", "no line end", "", "\r\n", sample(70000) + "\nrest\n"};

TEST_F(FastPath, fill_line_leaves_what_fill_until_eol_leaves) {
  for (const int offset : {0, 100, mem_buffer_size - 3, mem_buffer_size - 1}) {
    for (const int before : {0, 10, full - 80, full - 3, full - 2, full - 1, full}) {
      for (const std::string& in : fill_inputs) {
        for (const when_full_t when : {when_full_t::stop, when_full_t::shunt}) {
          for (const bool lf_due : {false, true}) {
            for (const bool cr_seen : {false, true}) {
              state runs[2];
              for (const bool bulk : {false, true}) {
                reset_all();
                start_ring_at(offset);
                store_raw(sample(before));
                set_input((lf_due ? "\n" : "") + in);
                if (lf_due) (void)get();  // the CR handed out, its LF still due
                after_cr = cr_seen;
                const bool r = bulk ? fill_line(when) : fill(until_eol, when);
                runs[bulk] = capture(r);
              }
              SCOPED_TRACE(::testing::Message() << "offset " << offset << ", before " << before
                                                << ", input " << escaped(in.substr(0, 20))
                                                << ", shunt " << (when == when_full_t::shunt)
                                                << ", lf_due " << lf_due << ", cr " << cr_seen);
              EXPECT_EQ(runs[0], runs[1]);
            }
          }
        }
      }
    }
  }
}

TEST_F(FastPath, echo_front_and_encode_front_leave_what_the_emptying_walks_leave) {
  for (const int offset : {0, mem_buffer_size - 7}) {
    for (const bool disk : {false, true}) {
      for (const int n : {1, 77, 1500, shunted + 5}) {
        for (const int mark : {0, n - 1, n, n + 1}) {
          for (const bool marked : {false, true}) {
            for (const int e : {-1, 0, 1, 2}) {    // -1: echo, else encode with encoding e
              if (!marked && mark != 0) continue;  // the mark counts only when set
              buffer_lines(offset, disk, n, mark, marked);
              if (n > buffer_filled || mark > buffer_filled) continue;
              state runs[2];
              for (const bool bulk : {false, true}) {
                buffer_lines(offset, disk, n, mark, marked);
                if (e >= 0) encoding = static_cast<encoding_t>(e);
                if (e < 0) {
                  bulk ? echo_front(n) : (void)empty(echoing_until_no_lookbehind);
                } else if (bulk) {
                  encode_front(n);
                } else {
                  count = n;
                  empty(encoding_n_chars);
                }
                if (e >= 0) finish_encoding();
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

TEST_F(FastPath, decode_lines_leaves_what_the_decoding_walk_leaves_line_by_line) {
  std::mt19937 rng(5);
  for (int round = 0; round < 240; ++round) {
    const auto decoding_used = static_cast<encoding_t>(round % 3);
    const auto encoding_used = static_cast<encoding_t>(rng() % 3);
    // Anywhere in the ring, every fifth round just before its end
    const int offset = round % 5 == 0 ? mem_buffer_size - 1 - static_cast<int>(rng() % 64)
                                      : static_cast<int>(rng() % mem_buffer_size);
    // The walk's own limit, or another that leaves lines of up to 2 to
    // 1200 bytes stored whole; as much held, or a little less
    const int keep = round % 4 == 0 ? line_start_limit : full - 2 - static_cast<int>(rng() % 1200);
    // Every eighth round, lines that decode to a byte or two or none, with
    // the ring full to a byte or two: the front emptied by so little
    const bool short_lines = round % 8 == 7;
    const int held =
        keep - static_cast<int>(rng() % static_cast<unsigned>(short_lines      ? 3
                                                              : round % 2 == 0 ? 3000
                                                                               : keep + 1));
    const int mark = static_cast<int>(rng() % static_cast<unsigned>(held + 1));
    const bool marked = rng() % 2 == 0;
    const int stop = rng() % 2 == 0 ? '-' : -1;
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
    int lines = 0;
    using walk_state = std::tuple<state, int, int, int, int, int, bool>;
    // The walk a line at a time (0), and the lines at once with the
    // 64-byte vector paths off (1) and on where the processor has them (2)
    walk_state runs[3];
    int taken[3] = {};
    for (const int way : {1, 2, 0}) {
      const bool bulk = way != 0;
      reset_all();
      wide_paths = way == 2 && has_wide_paths();
      start_ring_at(offset);
      store_raw(held_text);
      buffer_read = buffer_filled;
      buffer_mark = mark;
      buffer_marked = marked;
      decoding = decoding_used;
      encoding = encoding_used;
      set_input(text);
      count = 7;
      // step - one line of the walk: stored, checked, decoded, read, and the
      // front emptied for the next
      const auto step = [&] {
        after_cr = false;
        const bool whole = fill_line(when_full_t::stop);
        const bool delimiter = stop >= 0 && buffer_begins_with(buffer_read, "-");
        decode_lookahead();
        read_buffer();
        if (mem_buffer_filled > keep) {
          count = mem_buffer_filled - keep;
          encode_front(count);
          count = 0;
        }
        return whole && !delimiter;
      };
      step();  // the first line reads the input ahead
      matched = true;
      if (bulk) {
        taken[way] = lines = decode_lines(keep, stop);
      } else {
        for (int i = 0; i < lines; ++i) ASSERT_TRUE(step()) << "line " << i;
      }
      const int held_by_encoder[] = {encoding_filled, encoding_echoed};
      const int counted = count;
      finish_encoding();
      runs[way] = {capture(true),      decoding_filled, decoding_white, held_by_encoder[0],
                   held_by_encoder[1], counted,         matched};
    }
    wide_paths = has_wide_paths();
    SCOPED_TRACE(::testing::Message() << "round " << round << ", lines " << lines << ", keep "
                                      << keep << ", held " << held << ", stop " << stop);
    EXPECT_EQ(taken[1], taken[2]);
    for (const int way : {1, 2}) {
      SCOPED_TRACE(way == 1 ? "16-byte blocks" : "64-byte blocks");
      EXPECT_TRUE(std::get<0>(runs[0]) == std::get<0>(runs[way]));
      EXPECT_EQ(escaped(std::get<0>(runs[0]).held), escaped(std::get<0>(runs[way]).held));
      EXPECT_EQ(escaped(std::get<0>(runs[0]).written), escaped(std::get<0>(runs[way]).written));
      EXPECT_EQ(runs[0], runs[way]);
    }
  }
}

// With a part of the buffer on disk, or something unread, or more held
// than keep, the lines are left to the walk: nothing taken, nothing moved.
TEST_F(FastPath, decode_lines_leaves_a_buffer_it_cannot_take_as_it_is) {
  for (int setup = 0; setup < 3; ++setup) {
    reset_all();
    if (setup == 0) fill_buffer(sample(full + 100));  // a disk part
    if (setup == 1) fill_buffer("unread\n");
    if (setup == 2) fill_buffer(sample(2000));
    if (setup != 1) read_buffer();
    set_input("=41 line\nanother\n");
    (void)get();  // the read-ahead filled, its first byte taken
    const state before = held(true);
    SCOPED_TRACE(setup);
    EXPECT_EQ(decode_lines(setup == 2 ? 1000 : line_start_limit, -1), 0);
    EXPECT_EQ(held(true), before);
  }
}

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
  // positions and the slots the walk's steps set, what was saved and
  // recorded, the log, the bytes held, what the block writes and the input
  // still to come
  std::string record() {
    std::ostringstream r;
    r << "filled " << buffer_filled << ", memory " << mem_buffer_filled << ", disk "
      << disk_buffer_filled << " from " << disk_buffer_start << ", sought " << disk_buffer_sought
      << (disk_writing ? " writing" : "") << ", ring " << (mem_buffer_next_empty - mem_buffer_start)
      << " to " << (mem_buffer_next_fill - mem_buffer_start) << ", read " << buffer_read
      << ", mark " << buffer_mark << (buffer_marked ? " set" : "") << ", char " << buffer_char
      << ", taken " << taken_char << ", matched " << matched << ", cr " << after_cr << ", count "
      << count << ", compare " << (callback_compare == nullptr) << ", save "
      << (callback_save == nullptr) << "\n";
    for (int i = 0; i < mime_headers_count; ++i) {
      r << "saved " << mime_header_starts[i] << ".." << mime_header_ends[i] << " "
        << escaped(std::string(saved_mime_headers[i], saved_mime_header_lengths[i])) << "\n";
    }
    const auto analysed = [&](const char* name, const char* h, const char* body) {
      if (h != nullptr) r << name << " " << escaped(h) << " value at " << (body - h) << "\n";
    };
    analysed("version", version_header, version_header_body);
    analysed("type", type_header, type_header_body);
    analysed("transfer", transfer_header, transfer_header_body);
    analysed("disposition", disposition_header, disposition_header_body);
    r << "version at " << version_header_start << ".." << version_header_end << ", type "
      << type_header_index << ", transfer " << transfer_header_index << ", bad " << mime_bad
      << ", empty line entry " << empty_line_entry << "\n";
    for (int i = 0; i < replacements_count; ++i) {
      r << "replacement " << replacement_starts[i] << ".." << replacement_ends[i]
        << (replacement_strings[i] == nullptr ? " removed" : " replaced") << "\n";
    }
    for (const std::string& line : log_lines()) r << "log " << line << "\n";
    r << "held " << escaped(buffered()) << "\n";
    echo_buffer();
    output_saved_mime_headers();
    r << "written " << escaped(output()) << "\nrest ";
    for (int c = get(); c != EOF; c = get()) r << static_cast<char>(c);
    return r.str();
  }
};

TEST_F(HeaderWalk, lines_taken_from_the_read_ahead_leave_what_the_walk_leaves) {
  // both_ways - the walk over text a byte at a time and in reads of up to
  // `most` bytes, from the ring at offset with `held` bytes held before the
  // block and a delimiter line read before it through the same reads, its
  // last `unread` bytes left unread
  const auto both_ways = [&](const std::string& text, int offset, int held, int unread,
                             unsigned most, unsigned seed) {
    std::string runs[2];
    for (const bool bulk : {false, true}) {
      reset_all();
      start_ring_at(offset);
      fill_buffer(sample(held));
      chunked_source in("--boundary\n" + text, bulk ? most : 1, seed);
      source = &in;
      reset_input();
      after_cr = false;
      fill_line(when_full_t::shunt);
      buffer_read = buffer_filled - unread;
      read_and_save_mime_headers();
      runs[bulk] = record();
      source = &input;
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
