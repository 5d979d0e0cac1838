// Delimiter lines: walking a body to the next one, reading the one that
// opens a part, the final-delimiter test and writing them.
#include <gtest/gtest.h>
#include <sysexits.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/char_io.h"
#include "mime/header_block.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;
const strings no_warnings;
const strings unexpected_end{"warning: probably unexpected end of input"};

struct boundaries : test::fresh_state {
  // at_final - whether the line at the read position is the final delimiter
  // line for "--abc"
  bool at_final() { return at_final_boundary(buf(), "--abc", warn()); }

  // walk_parts - the walk of a multipart body as the section walk makes it:
  // to the first delimiter, then for each part its delimiter line read and
  // the part echoed to the next line beginning with that line's text
  strings walk_parts(const std::string& body, int parts) {
    reset_all();
    set_input(body);
    strings texts;
    buf().walk_to_line(walk_t::echo, "--abc");
    for (int i = 0; i < parts; ++i) {
      texts.push_back(read_boundary(buf()));
      buf().walk_to_line(walk_t::echo, texts.back().c_str());
    }
    return texts;
  }
};

struct walk_case {
  const char* name;
  std::string in;
  std::string out;   // written by the walk
  std::string held;  // left buffered: the delimiter line or nothing
  bool final_line;   // at_final_boundary afterwards
  strings log;
};

TEST_F(boundaries, echo_to_boundary_stops_at_lines_beginning_with_the_boundary) {
  const walk_case cases[] = {
      {"delimiter line", "one\n--abc\ntwo\n", "one\n", "--abc\r\n", false, no_warnings},
      {"delimiter first", "--abc\ntwo\n", "", "--abc\r\n", false, no_warnings},
      {"final delimiter", "one\n--abc--\nafter\n", "one\n", "--abc--\r\n", true, no_warnings},
      {"final with a trailing blank", "--abc-- \n", "", "--abc-- \r\n", true, no_warnings},
      {"longer line counts", "x\n--abcdef\n", "x\n", "--abcdef\r\n", false, no_warnings},
      {"look-alikes do not", " --abc\n--ABC\n-abc\n--ab\n", " --abc\n--ABC\n-abc\n--ab\n", "", true,
       unexpected_end},
      {"input ends after a complete line", "one\ntwo\n", "one\ntwo\n", "", true, unexpected_end},
      {"input ends inside an ordinary line", "one\ntw", "one\ntw", "", true, unexpected_end},
      {"input ends inside a short look-alike", "one\n--ab", "one\n--ab", "", true, unexpected_end},
      {"input ends inside a final delimiter", "one\n--abc--", "one\n", "--abc--", true,
       no_warnings},
      {"input ends inside a delimiter", "one\n--abc", "one\n", "--abc", false, no_warnings},
      {"empty input", "", "", "", true, unexpected_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    set_input(c.in);
    buf().walk_to_line(walk_t::echo, "--abc");
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
    EXPECT_EQ(test::escaped(buffered()), test::escaped(c.held));
    EXPECT_EQ(buf().read_position(), 0);
    EXPECT_EQ(at_final(), c.final_line);
    EXPECT_EQ(log_lines(), c.log);
  }
}

TEST_F(boundaries, echo_to_boundary_empty_boundary_runs_to_the_end_of_input) {
  reset_all();
  set_input("a\n--abc\n\nb");
  buf().walk_to_line(walk_t::echo, "");
  EXPECT_EQ(output(), "a\n--abc\n\nb");
  EXPECT_EQ(buf().filled(), 0);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(boundaries, skip_to_boundary_drops_what_comes_before) {
  reset_all();
  set_input("one\n--abcx\n--abc\n");
  buf().walk_to_line(walk_t::skip, "--abc");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(buffered(), "--abcx\r\n");
}

struct long_line_case {
  const char* name;
  std::string line;  // without its line end
  bool examined;
};

// Lines too long for memory are streamed unexamined; up to 65528 bytes with
// the CR LF they are examined.  A line whose CR is the byte that fills
// memory still ends at its LF, so the next line is examined.
TEST_F(boundaries, walks_long_lines_streamed_intact) {
  const long_line_case cases[] = {
      {"100 000 bytes", "--abc" + std::string(99995, 'x'), false},
      {"CR fills memory", "--abc" + std::string(65522, 'x'), false},
      {"longest line examined", "--abc" + std::string(65521, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = "start\n" + c.line + "\n--abc\nrest\n";
    const std::string held = (c.examined ? c.line : "--abc") + "\r\n";

    reset_all();
    set_input(in);
    buf().walk_to_line(walk_t::echo, "--abc");
    EXPECT_EQ(output(), c.examined ? "start\n" : "start\n" + c.line + "\n");
    EXPECT_EQ(buffered(), held);

    reset_all();
    set_input(in);
    buf().walk_to_line(walk_t::skip, "--abc");
    EXPECT_EQ(output(), "");
    EXPECT_EQ(buffered(), held);
  }
}

struct read_case {
  const char* name;
  std::string buffered;
  int from;
  std::string text;
  int read_after;
};

TEST_F(boundaries, read_boundary_stores_the_line_and_moves_past_it) {
  const read_case cases[] = {
      {"plain delimiter", "--abc\nnext\n", 0, "--abc", 7},
      {"final delimiter", "--abc--\n", 0, "--abc--", 9},
      {"trailing blanks cut", "--abc \t \n", 0, "--abc", 10},
      {"CR before the line end kept", "--abc\r\r\n", 0, "--abc\r", 8},
      {"blank before a CR kept", "--abc \r\r\n", 0, "--abc \r", 9},
      {"after earlier lines", "x\n--abc\n", 3, "--abc", 10},
      {"nothing buffered", "", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    fill_buffer(c.buffered);
    const std::string before = buffered();
    while (buf().read_position() < c.from) buf().read_line();
    ASSERT_EQ(buf().read_position(), c.from);
    const std::string text = read_boundary(buf());
    EXPECT_EQ(test::escaped(text), test::escaped(c.text));
    EXPECT_EQ(buf().read_position(), c.read_after);
    EXPECT_EQ(buffered(), before);  // the line stays buffered
    EXPECT_EQ(output(), "");
  }
}

TEST_F(boundaries, read_boundary_delimiter_without_line_end_fails_with_70) {
  set_input("one\n--abc");
  buf().walk_to_line(walk_t::echo, "--abc");
  const outcome o = test::failure_of([&] { (void)read_boundary(buf()); });
  EXPECT_EQ(o.status, EX_SOFTWARE);
  EXPECT_EQ(o.text(), "internal error: missing eol at section boundary");
  EXPECT_EQ(buf().read_position(), 0);  // not moved past the line
}

TEST_F(boundaries, walks_padded_delimiter_line_ends_its_part_at_the_plain_one) {
  const strings texts = walk_parts("--abc  \nA\n--abc\nB\n--abc--\n", 2);
  EXPECT_EQ(texts, (strings{"--abc", "--abc"}));
  EXPECT_EQ(output(), "--abc  \nA\n--abc\nB\n");
  EXPECT_TRUE(at_final());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(boundaries, walks_crlf_input_as_it_walks_lf_input) {
  // The first line ends in CR LF, so every CR LF ends a line as an LF does.
  const strings texts = walk_parts("--abc\r\nA\r\n--abc\r\nB\r\n--abc--\r\nafter\r\n", 2);
  EXPECT_EQ(texts, (strings{"--abc", "--abc"}));
  EXPECT_EQ(output(), "--abc\nA\n--abc\nB\n");
  EXPECT_TRUE(at_final());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(boundaries, decoding_walk_decodes_text_but_not_the_delimiter_line) {
  reset_all();
  dec().start(encoding_t::quoted_printable);
  enc().set_encoding(encoding_t::quoted_printable);
  set_input("a=3Db=\nc\n--x=41\n");
  buf().walk_to_line(walk_t::decode, "--x=41");
  EXPECT_EQ(test::escaped(buffered()), test::escaped("a=bc\r\n--x=41\r\n"));
  EXPECT_EQ(buf().read_position(), 6);
  EXPECT_EQ(output(), "");
}

TEST_F(boundaries, decoding_walk_delimiter_after_a_text_longer_than_memory) {
  // After 70 KB of text, a last line whose CR fills memory, then a delimiter
  // line of 74 bytes (a 70-character boundary): both must be seen.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(68, static_cast<char>('a' + i % 26)) + ".\n";
  body += std::string(999, 'z') + "\n";
  const std::string delimiter = "--" + std::string(70, 'B');
  reset_all();
  set_input(body + delimiter + "\nnext part\n");
  buf().walk_to_line(walk_t::decode, delimiter.c_str());

  const std::string held = buffered();
  const auto read = static_cast<std::size_t>(buf().read_position());
  EXPECT_EQ(held.substr(read), delimiter + "\r\n");
  std::string text = output();
  for (char c : held.substr(0, read)) {
    if (c != '\r') text += c;
  }
  EXPECT_EQ(text, body);
  EXPECT_GT(output().size(), 0U);  // the older text went through the encoder
}

TEST_F(boundaries, output_boundary_writes_delimiter_lines_on_a_line_of_their_own) {
  reset_all();
  output_boundary(out(), "--abc");
  output_final_boundary(out(), "--abc");
  EXPECT_EQ(output(), "--abc\n--abc--\n");

  reset_all();
  out().put('x');
  output_final_boundary(out(), "--abc");
  EXPECT_EQ(output(), "x\n--abc--\n");
}

// The write buffer is filled first, so that the delimiter line's own write
// is the one that reaches the failing output.
TEST_F(boundaries, output_boundary_failed_write_fails_with_74) {
  test::failing_sink refusing(EBADF);
  out().reset_output_to(refusing);
  const std::string filler = std::string(io_buffer_size - 1, 'f') + "\n";
  ASSERT_EQ(out().putmem(filler.data(), filler.size()), 0);
  const outcome o = test::failure_of([&] { output_final_boundary(out(), "--abc"); });
  out().reset_output_to(sink());
  EXPECT_EQ(o.status, EX_IOERR);
  EXPECT_EQ(o.text(), "error echoing string (Bad file descriptor)");
}

}  // namespace
}  // namespace trailmarker
