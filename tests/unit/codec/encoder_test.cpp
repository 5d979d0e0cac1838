// Worked examples of the encoder, each encoding in turn.
#include "codec/encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/charset.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

// Checks the exact bytes the encoder writes for quoted-printable, base64 and unencoded text, first
// alone and then behind a conversion to UTF-8. Table rows go through encode_all, which resets,
// picks the encoding, feeds bytes singly and finishes before reading the output, so held bytes are
// included. The transcoding test drives the same sequence itself, because it mixes spans, single
// bytes and verbatim bytes and must attach and detach a converter around them.
struct encoder_test : test::fresh_state {
  // encode_all - a fresh run encoding the bytes: everything written
  std::string encode_all(encoding_t e, std::string_view in) {
    reset_all();
    enc().set_encoding(e);
    // Where char is signed, byte 255 would become -1 without the cast.
    for (char c : in) enc().encodechar(static_cast<unsigned char>(c));
    enc().finish_encoding();
    return output();
  }
};

struct codec_case {
  const char* name;
  std::string_view in, out;
};

// CR and blanks depend on what follows: CR LF becomes a bare LF, while a CR before anything else,
// or at the end, becomes =0D. A space is written as =20 only where it would end a line or the
// text.
constexpr codec_case qp_cases[] = {
    {"equals sign", "a=b", "a=3Db"},
    {"byte 233 and 255", "\xe9\xff", "=E9=FF"},
    {"space before a line end", "a \r\n", "a=20\n"},
    {"tab inside a line", "a\tb", "a\tb"},
    {"lone CR", "a\rb", "a=0Db"},
    {"LF without CR", "a\nb", "a=0Ab"},
    {"space at the end", "a ", "a=20"},
    {"CR at the end", "a\r", "a=0D"},
};

TEST_F(encoder_test, quoted_printable) {
  for (const auto& c : qp_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::escaped(encode_all(encoding_t::quoted_printable, c.in)), test::escaped(c.out));
  }
}

TEST_F(encoder_test, quoted_printable_soft_breaks) {
  const std::string line(100, 'x');
  // The soft break falls after 68 characters, its "=" being the 69th; the other 32 follow, and the
  // CR LF becomes LF.
  EXPECT_EQ(encode_all(encoding_t::quoted_printable, line + "\r\n"),
            std::string(68, 'x') + "=\n" + std::string(32, 'x') + "\n");
  // A blank arriving with 55 or more characters on the line goes out at once.
  EXPECT_EQ(encode_all(encoding_t::quoted_printable, std::string(55, 'x') + " y"),
            std::string(55, 'x') + " =\ny");
}

constexpr codec_case base64_cases[] = {
    {"one group", "ABC", "QUJD"},
    {"two bytes", "AB", "QUI="},
    {"one byte", "A", "QQ=="},
    {"nothing", "", ""},
};

TEST_F(encoder_test, base64) {
  for (const auto& c : base64_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_all(encoding_t::base64, c.in), c.out);
  }
  const std::string line = encode_all(encoding_t::base64, std::string(54, 'a'));
  // 54 bytes make 18 groups of 3, so 72 characters, and the LF comes at once without waiting for
  // more input. A 55th byte adds one padded group of 4 with no LF after it.
  EXPECT_EQ(line.size(), 73u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(encode_all(encoding_t::base64, std::string(55, 'a')).size(), 73u + 4u);
}

TEST_F(encoder_test, unencoded_drops_only_cr) {
  EXPECT_EQ(test::escaped(encode_all(encoding_t::unencoded, "a\r\n\xff")), "a\\n\\xFF");
}

// A step of a transcoded text: a span, bytes one at a time, or verbatim bytes.
struct step {
  char how;  // 's', 'c' or 'v'
  std::string bytes;
};

struct transcoding_case {
  const char* name;
  const char* charset;
  encoding_t encoding;
  std::vector<step> steps;
  std::string out;
  // Expected count of malformed sequences replaced. In the last case the lone lead byte becomes EF
  // BF BD, which encodes as "77+9", and the verbatim "|" as "fA==".
  std::size_t replaced;
};

TEST_F(encoder_test, transcoding_converts_the_text_and_never_the_verbatim_bytes) {
  const std::string e_acute_600(600, '\xe9');
  std::string e_acute_600_utf8;
  for (int i = 0; i < 600; ++i) e_acute_600_utf8 += "\xc3\xa9";
  const transcoding_case cases[] = {
      {"Latin-1 span, quoted-printable",
       "iso-8859-1",
       encoding_t::quoted_printable,
       {{'s', "Caf\xe9\r\n"}},
       "Caf=C3=A9\n",
       0},
      {"a character cut between spans",
       "shift_jis",
       encoding_t::unencoded,
       {{'s', "\x93"}, {'s', "\xfa"}},
       "\xe6\x97\xa5",
       0},
      {"bytes one at a time, past a stretch",
       "iso-8859-1",
       encoding_t::unencoded,
       {{'c', e_acute_600}},
       e_acute_600_utf8,
       0},
      // The footer stands between a shifted stretch and ASCII: the text after
      // it is read from the initial state again.
      {"verbatim bytes after a stateful shift",
       "iso-2022-jp",
       encoding_t::unencoded,
       {{'s', "\x1b$B4A"}, {'v', "|\xc3\xa9"}, {'s', "ab"}},
       "\xe6\xbc\xa2|\xc3\xa9"
       "ab",
       0},
      {"a cut sequence ended by verbatim bytes",
       "shift_jis",
       encoding_t::base64,
       {{'c', "\x93"}, {'v', "|"}},
       "77+9fA==",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    // Built anew for each case, so neither shift state nor the replaced count carries over.
    to_utf8 conversion(c.charset);
    ASSERT_TRUE(conversion.known());
    enc().set_encoding(c.encoding);
    enc().set_transcoding(&conversion);
    for (const auto& [how, bytes] : c.steps) {
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      if (how == 's') enc().encode_span(data, bytes.size());
      // For an 's' step this loop matches neither branch, as the span has already gone out whole.
      for (char b : bytes) {
        if (how == 'c') enc().encodechar(static_cast<unsigned char>(b));
        if (how == 'v') enc().encode_verbatim(static_cast<unsigned char>(b));
      }
    }
    enc().finish_encoding();
    // The encoder was given a pointer to a local, so it is detached before conversion dies at the
    // end of this pass.
    enc().end_transcoding();
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
    EXPECT_EQ(conversion.replaced(), c.replaced);
  }
}

}  // namespace
}  // namespace trailmarker
