// Content types: the boundary parameter, the section predicates and the
// transfer encoding, each from a header block read in full.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mime/header_block.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;

// Tests here load one header block with read_headers() and then query headers(). The predicates
// are gathered into one string so that a case fails both when an expected predicate is missing and
// when an unexpected one holds as well.
struct content_type : test::fresh_state {
  // predicates - the letters of the predicates that hold: signed,
  // alternative, mixed, html, plain, signature (k), attachment (t),
  // encrypted (e), opaque S/MIME (o)
  std::string predicates() {
    // Going through a const reference makes the build fail if one of these predicates stops being
    // a const member.
    const header_block& h = headers();
    std::string s;
    // The order of these checks fixes the order of the letters, so an expected value must follow
    // it: a plain attachment is "pt", not "tp".
    if (h.is_signed()) s += 's';
    if (h.is_alternative()) s += 'a';
    if (h.is_mixed()) s += 'm';
    if (h.is_html()) s += 'h';
    if (h.is_plain()) s += 'p';
    if (h.is_signature()) s += 'k';
    if (h.is_attachment()) s += 't';
    if (h.is_encrypted()) s += 'e';
    if (h.is_opaque_smime()) s += 'o';
    return s;
  }
};

// One Content-Type value with the boundary text and warning it must give. The expected boundary
// includes the leading "--", so it is the start of a delimiter line and not the bare parameter
// value.
struct boundary_case {
  const char* type;      // the Content-Type value as written
  const char* boundary;  // null: not multipart
  const char* warning;   // null: none
};

// An unquoted value ends at a blank, '/' or '(', so a/b gives "--a", while a quoted one loses its
// quotes and backslashes. An empty value still counts as multipart and gives "--". The first
// boundary= behind a semicolon is taken even inside another parameter's quoted string:
// foo="x;boundary=in";boundary=out gives "--in". Text in front of the name, as in xboundary, makes
// it a different parameter.
TEST_F(content_type, is_multipart_boundary_parameter) {
  const boundary_case cases[] = {
      {"Multipart/Mixed; Boundary=\"abc\"", "--abc", nullptr},
      {"multipart/mixed; boundary=\"abc\" (the boundary)", "--abc", nullptr},
      {"multipart/mixed;\n boundary=abc", "--abc", nullptr},
      {"multipart/mixed", nullptr, "no boundary given"},
      {"multipart/mixed;charset=x", nullptr, "no boundary given"},
      {"multipart/mixed;charset=x;boundary=b1", "--b1", nullptr},
      {"multipart/mixed;xboundary=1", nullptr, "no boundary given"},
      {"multipart/mixed;boundary=\"a\\\"b\"", "--a\"b", nullptr},
      {"multipart/mixed;boundary=\"a\\\\b\"", "--a\\b", nullptr},
      {"multipart/mixed;boundary=\"abc", nullptr, "error in boundary syntax"},
      {"multipart/mixed;boundary=\"abc\\", nullptr, "error in boundary syntax"},
      {"multipart/mixed;boundary=\"abc\"def", "--abc", nullptr},
      {"multipart/mixed;boundary=a.b", "--a.b", nullptr},
      {"multipart/mixed;boundary=a/b", "--a", nullptr},
      {"multipart/mixed;boundary=a b", "--a", nullptr},
      {"multipart/mixed;boundary=a(b)c", "--a", nullptr},
      {"multipart/mixed;boundary=(x)abc", "--abc", nullptr},
      {"multipart/mixed;boundary=", "--", nullptr},
      {"multipart/mixed;boundary=;x=y", "--", nullptr},
      {"multipart/mixed;boundary=\"\"", "--", nullptr},
      {"multipart/mixed;foo=\"x;boundary=in\";boundary=out", "--in", nullptr},
      {"multipart/alternative;boundary=alt", "--alt", nullptr},
      {"text/plain;boundary=abc", nullptr, nullptr},
      {"multipartx;boundary=abc", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    read_headers(std::string("Content-Type: ") + c.type + "\n");
    // Filled beforehand so that a call which returns false without clearing the string is caught.
    std::string boundary = "left from before";
    const bool multipart = headers().is_multipart(&boundary);
    // A multipart type whose boundary is missing or has an unclosed quote is reported as not
    // multipart, just like text/plain; the warning is what tells the two apart.
    EXPECT_EQ(multipart, c.boundary != nullptr);
    EXPECT_EQ(boundary, c.boundary == nullptr ? "" : c.boundary);
    // The whole log is compared, so a second warning, or one left from an earlier case, fails too.
    EXPECT_EQ(log_lines(),
              c.warning == nullptr ? strings{} : strings{std::string("warning: ") + c.warning});
  }
}

// With a null pointer is_multipart answers yes or no without handing out the boundary, but it
// still parses the parameter and warns.
TEST_F(content_type, is_multipart_pure_test_and_repeated_warnings) {
  read_headers("Content-Type: multipart/mixed;boundary=b\n");
  EXPECT_TRUE(headers().is_multipart(nullptr));
  read_headers("Content-Type: multipart/mixed\n");
  EXPECT_FALSE(headers().is_multipart(nullptr));
  EXPECT_FALSE(headers().is_multipart(nullptr));
  // Two calls give two warnings: the failure is not remembered, so a caller that asks repeatedly
  // also logs repeatedly.
  EXPECT_EQ(log_lines(), strings(2, "warning: no boundary given"));
  // A block without a Content-Type gives false with no warning, and the string is still emptied.
  read_headers("Subject: no type\n");
  std::string boundary = "x";
  EXPECT_FALSE(headers().is_multipart(&boundary));
  EXPECT_EQ(boundary, "");
  EXPECT_TRUE(log_lines().empty());
}

// A header block and the exact letters predicates() must return for it; an empty string means that
// none of them holds.
struct predicate_case {
  const char* headers;
  const char* expected;  // the predicates that hold, by letter
};

// A missing type counts as plain. Types are matched by their beginning, so text/plainfoo is plain
// but text/htm is not HTML. The smime-type value is matched whole instead: signed-datax is
// refused, and a missing parameter, or one that merely appears inside a quoted name, leaves the
// part opaque. Attachment comes from Content-Disposition and is independent of the type, hence
// "pt" and "ht".
TEST_F(content_type, predicates_from_the_saved_headers) {
  const predicate_case cases[] = {
      {"Subject: no type\n", "p"},
      {"Content-Type: text/plain; charset=utf-8\n", "p"},
      {"Content-Type: TEXT/PLAINX\n", "p"},
      {"Content-Type: text/plainfoo\n", "p"},
      {"Content-Type: text/html;charset=utf-8\n", "h"},
      {"Content-Type: Text/HTML\n", "h"},
      {"Content-Type: text/htm\n", ""},
      {"Content-Type: image/png\n", ""},
      {"Content-Type: multipart/signed;boundary=s\n", "s"},
      {"Content-Type: multipart/alternative;boundary=a\n", "a"},
      {"Content-Type: Multipart/Mixed;boundary=m\n", "m"},
      {"Content-Type: multipart/related;boundary=r\n", ""},
      {"Content-Type: application/pgp-signature\n", "k"},
      {"Content-Type: Application/PGP-Signature; name=sig.asc\n", "k"},
      {"Content-Type: application/x-pkcs7-signature\n", "k"},
      {"Content-Type: application/pkcs7-signature; name=smime.p7s\n", "k"},
      {"Content-Type: application/pkcs7-mime\n", "o"},
      {"Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n", "o"},
      {"Content-Type: application/x-pkcs7-mime;\n smime-type=\"Signed-Data\"\n", "o"},
      {"Content-Type: application/pkcs7-mime; smime-type=authEnveloped-data\n", "o"},
      {"Content-Type: application/pkcs7-mime; smime-type=compressed-data\n", ""},
      {"Content-Type: application/pkcs7-mime; smime-type=certs-only\n", ""},
      {"Content-Type: application/pkcs7-mime; smime-type=signed-datax\n", ""},
      {"Content-Type: application/pkcs7-mime; name=\"smime-type=certs-only\"\n", "o"},
      {"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\n",
       "e"},
      {"Content-Disposition: attachment; filename=a.txt\n", "pt"},
      {"Content-Disposition: ATTACHMENT\n", "pt"},
      {"Content-Disposition: inline\n", "p"},
      {"Content-Type: text/html\nContent-Disposition: attachment\n", "ht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    read_headers(c.headers);
    EXPECT_EQ(predicates(), c.expected);
  }
}

// The warns flag separates an encoding that is really absent or plain from one that was not
// recognised, since both come back as unencoded.
struct decoding_case {
  const char* headers;
  encoding_t decoding;
  bool warns;
};

// Comments are removed before the value is compared, and the comparison is by beginning and
// without regard to case, so base64x is still base64. An unknown or empty value falls back to
// unencoded with a warning; a missing header does the same silently.
TEST_F(content_type, transfer_encoding_from_the_header) {
  using e = encoding_t;
  const decoding_case cases[] = {
      {"Subject: no encoding\n", e::unencoded, false},
      {"Content-Transfer-Encoding: quoted-printable\n", e::quoted_printable, false},
      {"Content-Transfer-Encoding: Quoted-Printable\n", e::quoted_printable, false},
      {"Content-Transfer-Encoding: base64\n", e::base64, false},
      {"Content-Transfer-Encoding: Base64\n", e::base64, false},
      {"Content-Transfer-Encoding: base64x\n", e::base64, false},
      {"Content-Transfer-Encoding: (a comment) base64\n", e::base64, false},
      {"Content-Transfer-Encoding: 7bit\n", e::unencoded, false},
      {"Content-Transfer-Encoding: 8BIT\n", e::unencoded, false},
      {"Content-Transfer-Encoding: binary\n", e::unencoded, false},
      {"Content-Transfer-Encoding: x-uuencode\n", e::unencoded, true},
      {"Content-Transfer-Encoding:\n", e::unencoded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    read_headers(c.headers);
    EXPECT_EQ(headers().transfer_encoding(), c.decoding);
    EXPECT_EQ(log_lines(),
              c.warns ? strings{"warning: unrecognised transfer encoding"} : strings{});
  }
}

struct charset_case {
  const char* type;  // the Content-Type value as written
  const char* charset;
};

// Unlike the boundary search, this one passes over quoted strings: name="x;charset=no";
// charset=yes gives "yes". An unclosed quote yields the rest of the value instead of an error. The
// last case ends its line in CR LF, and the CR must not become part of the charset.
TEST_F(content_type, charset_param_reads_the_value_after_a_semicolon) {
  const charset_case cases[] = {
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;\n\tcharset = \"utf-8\" (Unicode)", "utf-8"},
      {"text/plain; format=flowed; CHARSET=koi8-r; delsp=yes", "koi8-r"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=\"unclosed", "unclosed"},
      {"text/plain; name=\"x;charset=no\"; charset=yes", "yes"},
      {"text/plain; xcharset=no", ""},
      {"text/plain", ""},
      {"text/plain; charset=", ""},
      {"text/plain; charset=koi8-r\r", "koi8-r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    read_headers(std::string("Content-Type: ") + c.type + "\n");
    EXPECT_EQ(headers().charset_param(), c.charset);
  }
  // An absent header, an absent parameter and an empty value all give the same empty string.
  read_headers("Subject: no type\n");
  EXPECT_EQ(headers().charset_param(), "");
}

using namespace std::string_view_literals;

// Views rather than C strings, because one pair holds a NUL byte that would otherwise cut the text
// short.
struct relabel_case {
  std::string_view header, relabelled;
};

// The input is the raw header, so folding, comments and the line end must survive. Charset
// parameters outside quotes and comments are replaced, and their old quotes go. With none to
// replace, the parameter goes in before trailing blanks and the CR LF, and a semicolon already
// there is reused: "text/plain;  " becomes "text/plain; charset=utf-8  ".
TEST_F(content_type, with_charset_replaces_each_value_or_adds_the_parameter) {
  const relabel_case cases[] = {
      {"Content-Type: text/plain; charset=iso-8859-1\r\n",
       "Content-Type: text/plain; charset=utf-8\r\n"},
      {"Content-Type: text/plain;\r\n\tcharset = \"us-ascii\" (plain); format=flowed\r\n",
       "Content-Type: text/plain;\r\n\tcharset = utf-8 (plain); format=flowed\r\n"},
      {"Content-Type: text/plain; (the; charset=x) Charset=a; charset=\"b\\\"c\"\r\n",
       "Content-Type: text/plain; (the; charset=x) Charset=utf-8; charset=utf-8\r\n"},
      {"Content-Type: text/plain; name=\"a;charset=b\"\r\n",
       "Content-Type: text/plain; name=\"a;charset=b\"; charset=utf-8\r\n"},
      {"Content-Type: text/plain\r\n", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"Content-Type: text/plain;  \r\n", "Content-Type: text/plain; charset=utf-8  \r\n"},
      {"Content-Type: text/plain (words)\r\n",
       "Content-Type: text/plain (words); charset=utf-8\r\n"},
      {"Content-Type: text/plain; a=\"\0\"\r\n"sv,
       "Content-Type: text/plain; a=\"\0\"; charset=utf-8\r\n"sv},
      {"Content-Type: text/plain; charset=\"cut", "Content-Type: text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::escaped(c.header));
    EXPECT_EQ(test::escaped(with_charset(c.header, "utf-8")), test::escaped(c.relabelled));
  }
}

// The first argument is the prefix, so a text shorter than it cannot match, while an empty prefix
// matches even an empty text.
TEST_F(content_type, case_insensitively_heads_letters_fold_nothing_else) {
  EXPECT_TRUE(case_insensitively_heads("text/", "TEXT/plain"));
  EXPECT_TRUE(case_insensitively_heads("TEXT/", "text/plain"));
  EXPECT_TRUE(case_insensitively_heads("", ""));
  EXPECT_FALSE(case_insensitively_heads("text", "tex"));
  EXPECT_FALSE(case_insensitively_heads("[", "{"));  // 0x5B and 0x7B differ by 32, not letters
  // These two sit just below 'A' and 'a', as the pair before sits just above 'Z' and 'z', so a
  // letter range that is off by one at either end shows up.
  EXPECT_FALSE(case_insensitively_heads("@", "`"));
  // These bytes also differ by 32, but bytes beyond ASCII must compare exactly.
  EXPECT_FALSE(case_insensitively_heads("\xc9", "\xe9"));
}

}  // namespace
}  // namespace trailmarker
