// Worked examples of the encoder, each encoding in turn.
#include "codec/encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/harness.h"

namespace trailmarker {
namespace {

struct encoder_test : test::fresh_state {
  // encode_all - a fresh run encoding the bytes: everything written
  std::string encode_all(encoding_t e, std::string_view in) {
    reset_all();
    encoding = e;
    for (char c : in) encodechar(static_cast<unsigned char>(c));
    finish_encoding();
    return output();
  }
};

struct codec_case {
  const char* name;
  std::string_view in, out;
};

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
  EXPECT_EQ(line.size(), 73u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(encode_all(encoding_t::base64, std::string(55, 'a')).size(), 73u + 4u);
}

TEST_F(encoder_test, unencoded_drops_only_cr) {
  EXPECT_EQ(test::escaped(encode_all(encoding_t::unencoded, "a\r\n\xff")), "a\\n\\xFF");
}

}  // namespace
}  // namespace trailmarker
