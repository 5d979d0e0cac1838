// Header blocks: cleaning header values, saving the MIME headers of a block,
// writing them again and leaving them out.
#include "mime/header_block.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;

// Within this unnamed namespace the fixture's name hides the class under test, so the tests reach
// that class through headers(). They mostly check three things together: the saved headers, the
// replacement entries waiting in the buffer, and the read position.
struct header_block : test::fresh_state {
  // read_block - a fresh run that reads one header block from bytes
  void read_block(const std::string& bytes) {
    // Starting afresh puts the block at offset 0 with an empty log, which the fixed offsets and
    // log checks in the tests rely on.
    reset_all();
    set_input(bytes);
    headers().read_and_save_mime_headers();
  }

  // Copies the saved headers in block order. Each is the raw text with its folding, comments and
  // CR LF, not the cleaned value that type_body() gives.
  strings saved() {
    strings s;
    for (int i = 0; i < headers().saved_count(); ++i) s.emplace_back(headers().saved_header(i));
    return s;
  }

  // replacement - waiting entry i of the buffer
  stream_buffer::replacement_probe replacement(int i) { return buf().probe_replacement(i); }
};

// The header is taken by value so that remove_comments works on this call's own writable copy and
// the case table stays as written.
std::string cleaned(std::string header) { return remove_comments(header.data(), true); }

// The header is given with its name, while the value is expected without the name, the colon and
// the one blank that may follow.
struct clean_case {
  const char* name;
  std::string header, value;
};

// A comment acts like a blank: between words it leaves one space, next to a delimiter nothing, so
// a(x)b becomes "a b" but a(x);b becomes "a;b". A quote is a delimiter too, which is why the blank
// after a closing quote vanishes. Inside quotes and domain literals blanks and parentheses are
// kept, and just the line end of a fold goes. Unclosed comments and quotes run to the end of the
// value.
TEST_F(header_block, remove_comments_values_in_normal_form) {
  const clean_case cases[] = {
      {"comment between words", "X: a(x)b", "a b"},
      {"comment next to a delimiter", "X: a(x);b", "a;b"},
      {"blanks around a comment", "X: a (x) b", "a b"},
      {"comment before a quote", "X: a(x)\"b\"", "a\"b\""},
      {"comment at the start", "X: (c)a", "a"},
      {"nested comment", "X: a(b(c)d)e", "a e"},
      {"escaped parenthesis in a comment", "X: a(b\\)c)d", "a d"},
      {"unclosed comment runs to the end", "X: a (never closed", "a"},
      {"lone closing parenthesis copied", "X: a)b", "a)b"},
      {"blanks next to delimiters vanish", "X: multipart/mixed ; boundary = \"x\"",
       "multipart/mixed;boundary=\"x\""},
      {"runs of blanks shrink to one", "X: a  \t b", "a b"},
      {"folding removed", "Content-Type: text/plain;\r\n\tcharset=\"utf-8\" (a comment)\r\n",
       "text/plain;charset=\"utf-8\""},
      {"folding between words", "X: a\r\n b\r\n", "a b"},
      {"quoted string copied unchanged", "X: \"a  (b) ; c\"", "\"a  (b) ; c\""},
      {"domain literal copied unchanged", "X: [1.2 (x) ]", "[1.2 (x) ]"},
      {"escaped quote stays in the string", "X: \"a\\\"b\" c", "\"a\\\"b\"c"},
      {"unclosed quote runs to the end", "X: \"a (b)", "\"a (b)"},
      {"backslash before the end of a quote", "X: \"a\\", "\"a\\"},
      {"folding inside a quote removed", "X: \"a\r\n b\"", "\"a b\""},
      {"backspace takes back a quoted character", "X: \"ab\bc\"", "\"ac\""},
      {"backspace never takes the opening quote", "X: \"\bx\"", "\"x\""},
      {"empty value", "X:\r\n", ""},
      {"blank-only value", "X: \r\n", ""},
      {"no blank after the colon", "X:a", "a"},
      {"only one blank skipped, the next one dropped", "X:  a", "a"},
      {"trailing space dropped", "X: a \r\n", "a"},
      {"trailing tab kept", "X: a\t\r\n", "a\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaping both sides keeps tabs, CRs and backspaces visible when a case fails.
    EXPECT_EQ(test::escaped(cleaned(c.header)), test::escaped(c.value));
  }
}

// Tries all 256 byte values, so a character wrongly added to the set is caught as well as one left
// out. Parentheses are not in it.
TEST_F(header_block, delimiting_exactly_the_extended_set) {
  // A std::string does not count the literal's closing NUL as content, so byte 0 is expected not
  // to delimit.
  const std::string set = " \t\",./:;<=>?@[\\]";
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(delimiting(ch, true), set.find(ch) != std::string::npos) << "byte " << c;
  }
}

// Turns a null body into visible text, so that an absent header can be compared as a string and
// told apart from one with an empty value.
std::string or_null(const char* s) { return s == nullptr ? "(null)" : s; }

// A block of just the empty line is valid: nothing is saved and it counts as understood.
TEST_F(header_block, read_empty_block) {
  read_block("\nbody\n");
  EXPECT_EQ(headers().saved_count(), 0);
  EXPECT_FALSE(headers().has_version());
  EXPECT_EQ(headers().type_body(), nullptr);
  EXPECT_TRUE(headers().understood());
  // This stops the test on failure, because the checks below look into entry 0.
  ASSERT_EQ(buf().replacements(), 1);
  // The LF is held as CR LF, so the empty line covers bytes 0 to 2, the end being exclusive. A
  // null text makes the entry a deletion.
  EXPECT_EQ(replacement(0).start, 0);
  EXPECT_EQ(replacement(0).end, 2);
  EXPECT_EQ(replacement(0).text, nullptr);
  EXPECT_EQ(buf().read_position(), 2);  // at the first body byte, not read yet
  EXPECT_EQ(buffered(), "\r\n");
  EXPECT_TRUE(log_lines().empty());
}

// The saved header keeps its fold and comment, while type_body() holds the cleaned value. Reading
// stops right after the empty line, with the body still in the input.
TEST_F(header_block, read_block_with_other_headers_and_a_folded_type) {
  const std::string type = "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\" (x)\r\n";
  read_block("Subject: s\nContent-Type: multipart/mixed;\n\tboundary=\"b1\" (x)\nTo: t\n\nbody\n");
  EXPECT_EQ(saved(), strings{type});
  // "Subject: s" and its CR LF take 12 bytes, so the type starts at 12; it is 52 bytes long and
  // ends at 64.
  EXPECT_EQ(headers().saved_range(0), std::pair(12, 12 + static_cast<int>(type.size())));
  EXPECT_STREQ(headers().type_body(), "multipart/mixed;boundary=\"b1\"");
  EXPECT_EQ(headers().type_index(), 0);
  ASSERT_EQ(buf().replacements(), 1);
  // The 7 is "To: t" with its CR LF, which puts the empty line at 71 and the read position at 73.
  const int empty_line = 12 + static_cast<int>(type.size()) + 7;
  EXPECT_EQ(replacement(0).start, empty_line);
  EXPECT_EQ(buf().read_position(), empty_line + 2);
  EXPECT_TRUE(buf().all_read());
}

// An expected "(null)" stands for a header that was not recognised, as or_null() writes it.
struct name_case {
  const char* header;
  std::string type, transfer, disposition;
  int saved;
};

// Being saved and being recognised are separate. A name that begins with "Content-" in any case is
// saved, but "Content-Type :" with a blank before the colon sets no type. "Contents" lacks the
// hyphen and "X-Content-Type" does not begin with the prefix, so neither is saved. The case of the
// value is kept.
TEST_F(header_block, read_names_in_any_case) {
  const name_case cases[] = {
      {"content-type: text/html", "text/html", "(null)", "(null)", 1},
      {"CONTENT-TYPE: text/html", "text/html", "(null)", "(null)", 1},
      {"Content-Type : text/html", "(null)", "(null)", "(null)", 1},
      {"CONTENT-transfer-Encoding: Base64", "(null)", "Base64", "(null)", 1},
      {"content-disposition: attachment; filename=a", "(null)", "(null)", "attachment;filename=a",
       1},
      {"Content-ID: <x@y>", "(null)", "(null)", "(null)", 1},
      {"Contents: x", "(null)", "(null)", "(null)", 0},
      {"X-Content-Type: text/html", "(null)", "(null)", "(null)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    read_block(std::string(c.header) + "\n\n");
    EXPECT_EQ(or_null(headers().type_body()), c.type);
    EXPECT_EQ(or_null(headers().transfer_body()), c.transfer);
    EXPECT_EQ(or_null(headers().probe().disposition_body), c.disposition);
    EXPECT_EQ(headers().saved_count(), c.saved);
  }
}

// Here bad means a version header that is present but whose cleaned value is not 1.0; having no
// version header is fine.
struct version_case {
  const char* block;
  bool bad;
};

TEST_F(header_block, read_mime_version_forms) {
  const version_case cases[] = {
      {"MIME-Version: 1.0\n\n", false}, {"MIME-Version: 1.0 (produced by a client)\n\n", false},
      {"mime-version:1.0\n\n", false},  {"MIME-Version: (c) 1.0\n\n", false},
      {"MIME-Version: 2.0\n\n", true},  {"MIME-Version: 1\n\n", true},
      {"MIME-Version:\n\n", true},      {"Subject: no version\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // A block of the other kind first: what it left is cleared at the start
    // of every block.
    read_block(std::string(c.bad ? "MIME-Version: 1.0\n\n" : "MIME-Version: 2.0\n\n") + c.block);
    // The first block is of the opposite kind, so understood() equals c.bad here and its negation
    // after the second block.
    EXPECT_EQ(headers().understood(), c.bad);
    // The second block follows in the same input and is read without a reset, so whatever the
    // first one left has to be cleared by these calls.
    headers().free_saved_mime_headers();
    headers().read_and_save_mime_headers();
    EXPECT_EQ(!headers().understood(), c.bad);
    EXPECT_EQ(headers().saved_count(), 0);  // the version is not among the saved headers
  }
  read_block("To: t\nMIME-Version: 1.0 (x)\n\n");
  EXPECT_STREQ(headers().probe().version_body, "1.0");
  // "To: t" with CR LF takes 7 bytes. The version header takes 23: 14 for name and blank, 3 for
  // 1.0, 4 for the comment with its blank and 2 for CR LF.
  EXPECT_EQ(headers().probe().version_start, 7);
  EXPECT_EQ(headers().probe().version_end, 7 + 23);
}

// Builds n distinct headers, numbered from 0, that are saved but have no special meaning, and
// closes the block with an empty line.
std::string content_headers(int n) {
  std::string block;
  for (int i = 0; i < n; ++i) block += "Content-X" + std::to_string(i) + ": v\n";
  return block + "\n";
}

// Headers beyond the sixteenth are dropped with one warning apiece, so 17 give one warning and 19
// give three. The first sixteen stay as they were, but the block no longer counts as understood.
TEST_F(header_block, read_sixteen_headers_saved_and_no_more) {
  read_block(content_headers(16));
  EXPECT_EQ(headers().saved_count(), 16);
  EXPECT_TRUE(headers().understood());
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(saved().back(), "Content-X15: v\r\n");

  read_block(content_headers(17));
  EXPECT_EQ(headers().saved_count(), 16);
  EXPECT_FALSE(headers().understood());
  EXPECT_EQ(log_lines(), strings{"warning: too many MIME headers"});

  read_block(content_headers(19));
  EXPECT_EQ(headers().saved_count(), 16);
  EXPECT_EQ(log_lines(), strings(3, "warning: too many MIME headers"));
  EXPECT_EQ(saved().back(), "Content-X15: v\r\n");
  // Reading goes on past the dropped headers to the empty line, whose deletion is this one entry.
  EXPECT_EQ(buf().replacements(), 1);
}

// Both headers stay in the saved list, so both would be written again; type_body() and
// type_index() follow the second.
TEST_F(header_block, read_the_later_of_two_content_types_counts) {
  read_block("Content-Type: text/plain\nContent-Type: text/html\n\n");
  EXPECT_EQ(saved(), (strings{"Content-Type: text/plain\r\n", "Content-Type: text/html\r\n"}));
  EXPECT_STREQ(headers().type_body(), "text/html");
  EXPECT_EQ(headers().type_index(), 1);
}

struct unfinished_case {
  const char* name;
  const char* input;
  strings saved;
};

// A header cut off by the end of input is still saved, without a line end if it had none, and a
// fold is joined to its header first. The warning tells such a block from a complete one.
TEST_F(header_block, read_input_ending_inside_the_block) {
  const unfinished_case cases[] = {
      {"nothing at all", "", {}},
      {"after a complete line", "Content-Type: text/plain\n", {"Content-Type: text/plain\r\n"}},
      {"inside a line", "Subject: s\nContent-Type: text/pl", {"Content-Type: text/pl"}},
      {"inside a continuation",
       "Content-Type: text/plain;\n charset=x\n",
       {"Content-Type: text/plain;\r\n charset=x\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_block(c.input);
    EXPECT_EQ(saved(), c.saved);
    // An input of nothing at all is the walk's to report, as empty input.
    EXPECT_EQ(log_lines(),
              *c.input == '\0' ? strings{} : strings{"warning: unexpected end of input"});
    EXPECT_EQ(buf().replacements(), 0);  // no empty line to leave out
    EXPECT_TRUE(buf().all_read());
  }
}

TEST_F(header_block, read_block_larger_than_memory_goes_through_the_disk) {
  // The first header ends up wholly on disk, the 40 KB description across
  // the point where memory was shunted, the type wholly in memory.
  std::string block = "Content-Language: en\n";
  for (int i = 0; i < 300; ++i) block += "X-Filler: " + std::string(89, 'f') + "\n";
  std::string description = "Content-Description: first\r\n";
  block += "Content-Description: first\n";
  for (int i = 0; i < 400; ++i) {
    block += " " + std::string(98, 'd') + "\n";
    // The expected text is built alongside the block with CR LF, the form in which lines are held.
    description += " " + std::string(98, 'd') + "\r\n";
  }
  block += "Content-Type: text/plain;\n charset=us-ascii\n\n";
  // The body is added here and not to the block itself, because the block is later compared with
  // what is buffered, and that ends at the empty line.
  read_block(block + "body\n");

  ASSERT_TRUE(buf().probe().disk_file);
  EXPECT_TRUE(test::temporary_files().empty());  // unlinked while in use
  // The number of bytes on disk falls inside the range of saved header 1, the description, so
  // reading that header back has to join a part from disk with a part from memory.
  EXPECT_GT(buf().on_disk(), headers().saved_range(1).first);
  EXPECT_LT(buf().on_disk(), headers().saved_range(1).second);
  std::string inside;
  for (char c : block) inside += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(buffered(), inside);
  EXPECT_EQ(saved(), (strings{"Content-Language: en\r\n", description,
                              "Content-Type: text/plain;\r\n charset=us-ascii\r\n"}));
  EXPECT_STREQ(headers().type_body(), "text/plain;charset=us-ascii");
  // Positions count from the start of the block, including the bytes that have gone to disk.
  EXPECT_EQ(buf().read_position(), static_cast<int>(inside.size()));
  EXPECT_TRUE(log_lines().empty());

  buf().remove_disk_buffer();
  EXPECT_FALSE(buf().probe().disk_file);
  EXPECT_TRUE(test::temporary_files().empty());
}

TEST_F(header_block,
       remove_mime_headers_leaves_out_mime_headers_and_turns_a_pending_entry_into_a_deletion) {
  // The version header is not in the saved list, so saved_range(0) below is the Content-Type.
  read_block(
      "MIME-Version: 1.0\nContent-Type: text/plain\nSubject: s\n"
      "Content-Transfer-Encoding: 7bit\n\n");
  const auto [start, end] = headers().saved_range(0);
  // This entry is waiting when the headers are removed. It must lose its text rather than gain a
  // second entry for the same range, which would make five and could still write the new type.
  buf().add_replacement(start, end, "Content-Type: new\r\n");
  headers().remove_mime_headers();
  EXPECT_EQ(buf().replacements(), 4);  // the empty line, the type, the encoding, the version
  EXPECT_EQ(replacement(1).text, nullptr);
  buf().echo_buffer();
  EXPECT_EQ(output(), "Subject: s\n");
}

TEST_F(header_block, output_saved_mime_headers_writes_every_byte_of_each_header) {
  // The explicit length of 62 carries the text past the NUL byte: 25 for the type, 11 for the
  // subject, 25 for the description and 1 for the empty line. The 50 expected below are the two
  // Content headers without the subject.
  read_block(
      std::string("Content-Type: text/plain\nSubject: s\nContent-Description: a\0b\n\n", 62));
  headers().output_saved_mime_headers();
  EXPECT_EQ(
      test::escaped(output()),
      test::escaped(std::string("Content-Type: text/plain\nContent-Description: a\0b\n", 50)));
}

// A rewritten header and added ones stand in the echoed block, or, when the
// section is re-enveloped, among the saved headers that follow the new
// envelope; the block's empty line is left out either way.
TEST_F(header_block, replaced_and_inserted_headers_go_where_the_block_is_written) {
  const char* block =
      "Subject: s\nContent-Type: text/plain;\n charset=us-ascii\n"
      "Content-Transfer-Encoding: 7bit\n\n";
  for (const bool reenveloping : {false, true}) {
    SCOPED_TRACE(reenveloping ? "re-enveloped" : "echoed");
    read_block(block);
    // The header is replaced before remove_mime_headers() runs, so the new text must survive that
    // call and come out with the saved headers instead.
    headers().replace_saved_header(headers().transfer_index(),
                                   "Content-Transfer-Encoding: quoted-printable\r\n");
    // Inserted headers take the place of the block's empty line, which is why the call can fail
    // and reports it.
    ASSERT_TRUE(headers().insert_headers("X-A: 1\r\nX-B: 2\r\n"));
    if (reenveloping) headers().remove_mime_headers();
    buf().echo_buffer();
    const std::string mime =
        "Content-Type: text/plain;\n charset=us-ascii\n"
        "Content-Transfer-Encoding: quoted-printable\nX-A: 1\nX-B: 2\n";
    EXPECT_EQ(output(), reenveloping ? "Subject: s\n" : "Subject: s\n" + mime);
    if (reenveloping) {
      // In the re-enveloped run the echo has written just the subject; this call supplies the same
      // MIME lines that the other run echoes in place.
      headers().output_saved_mime_headers();
      EXPECT_EQ(output(), "Subject: s\n" + mime);
    }
    EXPECT_TRUE(log_lines().empty());
  }
  read_block("Subject: s\n");  // cut off: no empty line to stand in
  // The refused insertion must leave the buffer as it was, so the echo below is the input
  // unchanged.
  EXPECT_FALSE(headers().insert_headers("X-A: 1\r\n"));
  buf().echo_buffer();
  EXPECT_EQ(output(), "Subject: s\n");
}

// The block sets all four recognised headers, so a body pointer that is not reset to null shows
// up. Writing the saved headers afterwards must give nothing.
TEST_F(header_block, free_saved_mime_headers_returns_to_no_headers) {
  read_block(
      "MIME-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: inline\n\n");
  headers().free_saved_mime_headers();
  EXPECT_EQ(headers().saved_count(), 0);
  const auto p = headers().probe();
  EXPECT_FALSE(headers().has_version() || headers().has_type() || headers().has_transfer());
  for (const char* body :
       {p.version_body, headers().type_body(), headers().transfer_body(), p.disposition_body}) {
    EXPECT_EQ(body, nullptr);
  }
  headers().output_saved_mime_headers();
  EXPECT_EQ(output(), "");
}

TEST_F(header_block, read_full_replacement_list_fails_with_70) {
  // The input is set directly because read_block() starts a fresh run, which would clear the
  // entries added below.
  set_input("Subject: s\n\n");
  // Fills the list to its limit with empty ranges, so the deletion of the block's empty line is
  // the one entry too many.
  for (int i = 0; i < max_replacements; ++i) buf().add_replacement(0, 0, nullptr);
  const outcome o = test::failure_of([&] { headers().read_and_save_mime_headers(); });
  EXPECT_EQ(o.status, EX_SOFTWARE);
  EXPECT_EQ(o.text(), "internal error: too many replacements");
}

}  // namespace
}  // namespace trailmarker
