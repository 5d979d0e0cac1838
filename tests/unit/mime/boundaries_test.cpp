// Delimiter lines: walking a body to the next one, reading the one that
// opens a part, the final-delimiter test and writing them.
#include "mime/boundaries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "buffer/store.h"
#include "codec/decoder.h"
#include "driver/char_io.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;
const strings no_warnings;
const strings unexpected_end{"warning: probably unexpected end of input"};

// An own boundary as is_multipart makes it: two spare bytes after the text.
struct own_boundary {
  char text[16] = "--abc";
};

struct walk_case {
  const char* name;
  std::string in;
  std::string out;   // written by the walk
  std::string held;  // left buffered: the delimiter line or nothing
  bool final_line;   // at_final_boundary afterwards
  strings log;
};

TEST(echo_to_boundary, stops_at_lines_beginning_with_the_boundary) {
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
    test::reset_all();
    test::set_input(c.in);
    echo_to_boundary("--abc");
    EXPECT_EQ(test::escaped(test::output()), test::escaped(c.out));
    EXPECT_EQ(test::escaped(test::buffered()), test::escaped(c.held));
    EXPECT_EQ(buffer_read, 0);
    own_boundary own;
    EXPECT_EQ(at_final_boundary(own.text), c.final_line);
    EXPECT_STREQ(own.text, "--abc");  // restored after the test
    EXPECT_EQ(test::log_lines(), c.log);
  }
}

TEST(echo_to_boundary, empty_boundary_runs_to_the_end_of_input) {
  test::reset_all();
  test::set_input("a\n--abc\n\nb");
  echo_to_boundary("");
  EXPECT_EQ(test::output(), "a\n--abc\n\nb");
  EXPECT_EQ(buffer_filled, 0);
  EXPECT_TRUE(test::log_lines().empty());
}

TEST(skip_to_boundary, drops_what_comes_before) {
  test::reset_all();
  test::set_input("one\n--abcx\n--abc\n");
  skip_to_boundary("--abc");
  EXPECT_EQ(test::output(), "");
  EXPECT_EQ(test::buffered(), "--abcx\r\n");
}

struct long_line_case {
  const char* name;
  std::string line;  // without its line end
  bool examined;
};

// Lines too long for memory are streamed unexamined; up to 65528 bytes with
// the CR LF they are examined.  A line whose CR is the byte that fills
// memory still ends at its LF, so the next line is examined.
TEST(walks, long_lines_streamed_intact) {
  const long_line_case cases[] = {
      {"100 000 bytes", "--abc" + std::string(99995, 'x'), false},
      {"CR fills memory", "--abc" + std::string(65522, 'x'), false},
      {"longest line examined", "--abc" + std::string(65521, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = "start\n" + c.line + "\n--abc\nrest\n";
    const std::string held = (c.examined ? c.line : "--abc") + "\r\n";

    test::reset_all();
    test::set_input(in);
    echo_to_boundary("--abc");
    EXPECT_EQ(test::output(), c.examined ? "start\n" : "start\n" + c.line + "\n");
    EXPECT_EQ(test::buffered(), held);

    test::reset_all();
    test::set_input(in);
    skip_to_boundary("--abc");
    EXPECT_EQ(test::output(), "");
    EXPECT_EQ(test::buffered(), held);
  }
}

struct read_case {
  const char* name;
  std::string buffered;
  int from;
  std::string text;
  int read_after;
};

TEST(read_boundary, stores_the_line_and_moves_past_it) {
  const read_case cases[] = {
      {"plain delimiter", "--abc\nnext\n", 0, "--abc", 7},
      {"final delimiter", "--abc--\n", 0, "--abc--", 9},
      {"trailing blanks cut", "--abc \t \n", 0, "--abc", 10},
      {"CR from CR LF input kept", "--abc\r\n", 0, "--abc\r", 8},
      {"blank before a CR kept", "--abc \r\n", 0, "--abc \r", 9},
      {"after earlier lines", "x\n--abc\n", 3, "--abc", 10},
      {"nothing buffered", "", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_all();
    test::fill_buffer(c.buffered);
    const std::string before = test::buffered();
    buffer_read = c.from;
    char* text = nullptr;
    read_boundary(&text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(test::escaped(text), test::escaped(c.text));
    EXPECT_EQ(buffer_read, c.read_after);
    EXPECT_EQ(test::buffered(), before);  // the line stays buffered
    EXPECT_EQ(test::output(), "");
    std::free(text);
  }
}

TEST(read_boundary_death, delimiter_without_line_end_exits_70) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::reset_all();
  test::set_input("one\n--abc");
  echo_to_boundary("--abc");
  char* text = nullptr;
  EXPECT_EXIT(read_boundary(&text), testing::ExitedWithCode(70),
              "^error: internal error: missing eol at section boundary\n$");
}

// walk_parts - the walk of a multipart body as the section walk makes it:
// to the first delimiter, then for each part its delimiter line read and
// the part echoed to the next line beginning with that line's text
strings walk_parts(const std::string& body, int parts) {
  test::reset_all();
  test::set_input(body);
  strings texts;
  echo_to_boundary("--abc");
  for (int i = 0; i < parts; ++i) {
    char* text = nullptr;
    read_boundary(&text);
    texts.emplace_back(text);
    echo_to_boundary(text);
    std::free(text);
  }
  return texts;
}

TEST(walks, padded_delimiter_line_ends_its_part_at_the_plain_one) {
  const strings texts = walk_parts("--abc  \nA\n--abc\nB\n--abc--\n", 2);
  EXPECT_EQ(texts, (strings{"--abc", "--abc"}));
  EXPECT_EQ(test::output(), "--abc  \nA\n--abc\nB\n");
  own_boundary own;
  EXPECT_TRUE(at_final_boundary(own.text));
  EXPECT_TRUE(test::log_lines().empty());
}

TEST(walks, crlf_input_misses_its_final_delimiter) {
  // Each line carries one more CR inside, so the parts' delimiter text ends
  // in a CR; "--abc--\r" does not begin with "--abc\r".
  const strings texts = walk_parts("--abc\r\nA\r\n--abc\r\nB\r\n--abc--\r\nafter\r\n", 2);
  EXPECT_EQ(test::escaped(texts[0]), "--abc\\r");
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_EQ(test::output(), "--abc\nA\n--abc\nB\n--abc--\nafter\n");
  own_boundary own;
  EXPECT_TRUE(at_final_boundary(own.text));
  EXPECT_EQ(test::log_lines(), unexpected_end);
}

TEST(decoding_walk, decodes_text_but_not_the_delimiter_line) {
  test::reset_all();
  decoding = encoding = encoding_t::quoted_printable;
  test::set_input("a=3Db=\nc\n--x=41\n");
  decode_and_read_to_boundary_encoding_when_full("--x=41");
  EXPECT_EQ(test::escaped(test::buffered()), test::escaped("a=bc\r\n--x=41\r\n"));
  EXPECT_EQ(buffer_read, 6);
  EXPECT_EQ(test::output(), "");
}

TEST(decoding_walk, delimiter_after_a_text_longer_than_memory) {
  // After 70 KB of text, a last line whose CR fills memory, then a delimiter
  // line of 74 bytes (a 70-character boundary): both must be seen.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(68, static_cast<char>('a' + i % 26)) + ".\n";
  body += std::string(999, 'z') + "\n";
  const std::string delimiter = "--" + std::string(70, 'B');
  test::reset_all();
  test::set_input(body + delimiter + "\nnext part\n");
  decode_and_read_to_boundary_encoding_when_full(delimiter.c_str());

  const std::string held = test::buffered();
  const auto read = static_cast<std::size_t>(buffer_read);
  EXPECT_EQ(held.substr(read), delimiter + "\r\n");
  std::string text = test::output();
  for (char c : held.substr(0, read)) {
    if (c != '\r') text += c;
  }
  EXPECT_EQ(text, body);
  EXPECT_GT(test::output().size(), 0U);  // the older text went through the encoder
}

TEST(output_boundary, writes_delimiter_lines_on_a_line_of_their_own) {
  test::reset_all();
  output_boundary("--abc");
  output_final_boundary("--abc");
  EXPECT_EQ(test::output(), "--abc\n--abc--\n");

  test::reset_all();
  put('x');
  output_final_boundary("--abc");
  EXPECT_EQ(test::output(), "x\n--abc--\n");
}

TEST(output_boundary_death, failed_write_exits_74) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::reset_all();
  output_stream = std::fopen("/dev/null", "r");
  ASSERT_NE(output_stream, nullptr);
  EXPECT_EXIT(output_final_boundary("--abc"), testing::ExitedWithCode(74),
              "^error: error echoing string \\(Bad file descriptor\\)\n$");
  std::fclose(output_stream);
  output_stream = stdout;
}

}  // namespace
}  // namespace trailmarker
