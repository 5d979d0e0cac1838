// Text sections: where the trailing matter starts, how a footer goes
// through the encoder, and whole sections with the footer placed.
#include "footer/text_section.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>

#include "footer/tables.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

// The trailing matter is found back from the read position; the footer is
// placed at its start, on a line of its own.
struct tail_case {
  const char* name;
  std::string text;
  bool html;
  std::string out;  // written, the footer being "[F]"
};

using mark_tail_test = test::fresh_state;

TEST_F(mark_tail_test, start_of_the_trailing_matter) {
  const tail_case cases[] = {
      {"line end", "Hello\r\n", false, "Hello\n[F]\n"},
      {"blanks and blank lines", "Hello \t \r\n\r\n", false, "Hello\n[F]\n \t \n\n"},
      {"no trailing matter", "Hello", false, "Hello\n[F]\n"},
      {"all trailing matter", " \r\n\t", false, "\n[F]\n \n\t"},
      {"empty text", "", false, "\n[F]\n"},
      {"closing tags", "<p>Hi</p>\r\n</body></html>\r\n", true, "<p>Hi</p>\n[F]\n</body></html>\n"},
      {"line breaks and spaces", "<p>Hi</p><br>&nbsp;<BR />\r\n", true,
       "<p>Hi</p>\n[F]\n<br>&nbsp;<BR />\n"},
      {"mixed case is not trailing matter", "<p>Hi</p></Body>\r\n", true,
       "<p>Hi</p></Body>\n[F]\n"},
      {"several passes", "a</html> </body>", true, "a\n[F]\n</html> </body>"},
      {"plain table keeps HTML", "a<br>\r\n", false, "a<br>\n[F]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    set_input(c.text);
    text().process_text_section(part_plan{}, true, "[F]", c.html ? html_text : plain_text, "");
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
  }
}

// What stands after the read position (here the delimiter line, blanks at
// its end) is not trailing matter.
TEST_F(mark_tail_test, ends_at_the_read_position) {
  set_input("ab \r\n--b  \r\n");
  text().process_text_section(part_plan{}, true, "[F]", plain_text, "--b");
  EXPECT_EQ(test::escaped(output()), test::escaped("ab\n[F]\n \n"));
  EXPECT_EQ(buffered(), "--b  \r\n");
}

using encode_footer_test = test::fresh_state;

TEST_F(encode_footer_test, each_lf_as_cr_lf_and_nothing_else_changed) {
  enc().set_encoding(encoding_t::quoted_printable);
  text().encode_footer("a\nb\r\nc=d");
  enc().finish_encoding();
  // The CR already before an LF stays, so that line ends in a lone CR.
  EXPECT_EQ(output(), "a\nb=0D\nc=3Dd");
}

// section_case - one text section of headers and body, with the plain or
// HTML footer; what is written for the body and what is left buffered
struct section_case {
  const char* name;
  std::string headers;  // the section's header block, without its empty line
  std::string body;
  const char* boundary;
  bool html;
  std::string out;   // written for the body
  std::string held;  // left buffered: the delimiter line
};

struct process_text_section_test : test::fresh_state {
  // run_section - run the section (its own header block echoed first); the
  // output after the header
  std::string run_section(const section_case& c, bool add_footer) {
    reset_all();
    set_input(c.headers + "\n" + c.body);
    headers().read_and_save_mime_headers();
    buf().echo_buffer();
    const std::size_t header_length = output().size();
    if (c.html) {
      text().process_text_section(part_plan{}, add_footer, "<p>footer text</p>", html_text,
                                  c.boundary);
    } else {
      text().process_text_section(part_plan{}, add_footer, "footer text", plain_text, c.boundary);
    }
    return output().substr(header_length);
  }
};

TEST_F(process_text_section_test, footer_before_the_trailing_matter) {
  const std::string qp = "Content-Transfer-Encoding: quoted-printable\n";
  const std::string b64 = "Content-Transfer-Encoding: base64\n";
  const section_case cases[] = {
      {"top level", "", "Hello\n", "", false, "Hello\nfooter text\n", ""},
      {"before a delimiter", "", "Hello\n--b\n", "--b", false, "Hello\nfooter text\n\n", "--b\r\n"},
      {"blank lines stay after the footer", "", "Hello\n\n\n--b\n", "--b", false,
       "Hello\nfooter text\n\n\n", "--b\r\n"},
      {"empty body", "", "", "", false, "\nfooter text\n", ""},
      {"HTML closing tags", "Content-Type: text/html\n", "<html><body><p>Hi</p>\n</body></html>\n",
       "", true, "<html><body><p>Hi</p>\n<p>footer text</p>\n</body></html>\n", ""},
      {"HTML line break", "Content-Type: text/html\n", "<p>Hi</p><br>&nbsp;\n--b\n", "--b", true,
       "<p>Hi</p>\n<p>footer text</p>\n<br>&nbsp;\n", "--b\r\n"},
      {"soft line break before a delimiter", qp, "Hello=\n--b\n", "--b", false,
       "Hello\nfooter text\n\n", "--b\r\n"},
      {"quoted-printable written back encoded", qp, "caf=C3=A9 =3D\n", "", false,
       "caf=C3=A9 =3D\nfooter text\n", ""},
      {"base64 before a delimiter", b64, "SGkNCg==\n--b\n", "--b", false,
       "SGkNCmZvb3RlciB0ZXh0DQo=\n", "--b\r\n"},
      // Base64 text keeps its own line ends, and the footer takes them (by
      // the text's last line end: CR LF without one); the last encoded line
      // ends at the top level as it came.
      {"base64 with bare LFs", b64, "SGkK\n--b\n", "--b", false, "SGkKZm9vdGVyIHRleHQK\n",
       "--b\r\n"},
      {"base64 at the top level", b64, "SGkK\n", "", false, "SGkKZm9vdGVyIHRleHQK\n", ""},
      {"base64 ending without a line end", b64, "SGkK", "", false, "SGkKZm9vdGVyIHRleHQK", ""},
      {"base64 ending in a bare LF after CR LF", b64, "YQ0KYgo=\n", "", false,
       "YQ0KYgpmb290ZXIgdGV4dAo=\n", ""},
      {"base64 without a line end", b64, "SGk=\n", "", false, "SGkNCmZvb3RlciB0ZXh0DQo=\n", ""},
      {"base64 with CR LF and blank lines", b64, "SGkNCg0K\n", "", false,
       "SGkNCmZvb3RlciB0ZXh0DQoNCg==\n", ""},
      {"base64 HTML with bare LFs", "Content-Type: text/html\n" + b64, "PHA+SGk8L3A+CjwvYm9keT4K\n",
       "", true, "PHA+SGk8L3A+CjxwPmZvb3RlciB0ZXh0PC9wPgo8L2JvZHk+Cg==\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::escaped(run_section(c, true)), test::escaped(c.out));
    EXPECT_EQ(test::escaped(buffered()), test::escaped(c.held));
    EXPECT_EQ(buf().read_position(), 0);
    EXPECT_EQ(buf().replacements(), 0);
    EXPECT_TRUE(log_lines().empty());
  }
}

TEST_F(process_text_section_test, without_a_footer_the_text_is_unchanged) {
  const section_case c{"no footer",
                       "Content-Transfer-Encoding: quoted-printable\n",
                       "a=3Db\n\n--b\n",
                       "--b",
                       false,
                       "",
                       ""};
  EXPECT_EQ(run_section(c, false), "a=3Db\n\n");
  EXPECT_EQ(buffered(), "--b\r\n");
}

TEST_F(process_text_section_test, data_still_buffered_fails_70) {
  fill_buffer("x\n");
  const outcome o = test::failure_of(
      [&] { text().process_text_section(part_plan{}, true, "f", plain_text, ""); });
  EXPECT_EQ(o.status, EX_SOFTWARE);
  EXPECT_EQ(o.text(), "internal error: unexpected data in buffer");
}

}  // namespace
}  // namespace trailmarker
