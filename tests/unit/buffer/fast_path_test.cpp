// tests/unit/buffer/fast_path_test.cpp - the bulk paths against the byte
// paths they stand for.
//
// fill_line must leave what fill(until_eol) leaves, echo_front and
// encode_front what the emptying walks leave: the same bytes held and
// written, the same positions, mark, last character and line-end flag, and
// the same input still to come.  Each case runs both ways from the same
// start, at the ring's edge, next to the full mark and across the disk part.
// decode_lines must leave what the decoding walk leaves line by line, the
// codecs' state and what the encoder wrote included.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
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

}  // namespace
}  // namespace trailmarker::test
