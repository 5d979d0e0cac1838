// tests/unit/buffer/fast_path_test.cpp - the bulk paths against the byte
// paths they stand for.
//
// fill_line must leave what fill(until_eol) leaves, echo_front and
// encode_front what the emptying walks leave: the same bytes held and
// written, the same positions, mark, last character and line-end flag, and
// the same input still to come.  Each case runs both ways from the same
// start, at the ring's edge, next to the full mark and across the disk part.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "buffer/stream_buffer.h"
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
  // capture - the state after a run; what get() still hands out is read last
  state capture(bool result) {
    state s{result,
            buffered(),
            "",
            "",
            buffer_filled,
            mem_buffer_filled,
            disk_buffer_filled,
            buffer_read,
            buffer_mark,
            buffer_char,
            static_cast<int>(mem_buffer_next_empty - mem_buffer_start),
            buffer_marked,
            after_cr};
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

}  // namespace
}  // namespace trailmarker::test
