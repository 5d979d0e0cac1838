// Footer text into a part's charset and a part's text into UTF-8.
#include "codec/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/gconv_list.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

// Runs tables of worked cases through the charset code: UTF-8 validation, charset names,
// conversion of UTF-8 into a charset, and decoding back to UTF-8. Each table sits just above the
// test that loops over it, and SCOPED_TRACE puts the row's name or input into any failure message.
// The conversion tests compare status, bytes and the offsets of characters that do not fit; the
// decoding test feeds its input in pieces to one decoder, whose state must carry over until
// finish. The last test joins the two directions by decoding what from_utf8 converted exactly.
// npos stands for "no error" in the validation table.
constexpr auto npos = std::string_view::npos;

// error_at is the offset where the bad sequence starts, not the byte that reveals it: in
// "\xe6\x9dx" the "x" at 2 breaks the sequence, but 0 is expected. It is npos for valid text.
struct utf8_case {
  const char* name;
  std::string_view bytes;
  std::size_t error_at;
};

// The rows sit on both sides of the limits: F4 8F BF BF is U+10FFFF, the last code point, and F4
// 90 80 80 would be the next one. C0 80 and E0 80 80 are longer spellings of U+0000, and ED A0 80
// would be the surrogate U+D800.
constexpr utf8_case utf8_cases[] = {
    {"ASCII", "plain text\r\n", npos},
    {"two, three and four bytes", "\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80", npos},
    {"highest code point", "\xf4\x8f\xbf\xbf", npos},
    {"byte 255", "ab\xff", 2},
    {"lone continuation byte", "a\x80", 1},
    {"overlong two bytes", "\xc0\x80", 0},
    {"overlong three bytes", "x\xe0\x80\x80", 1},
    {"surrogate", "\xed\xa0\x80", 0},
    {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
    {"cut at the end", "ok\xe6\x9d", 2},
    {"continuation missing mid-text", "\xe6\x9dx", 0},
};

TEST(charset, utf8_validation) {
  for (const auto& c : utf8_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_error_at(c.bytes), c.error_at);
    // The two functions must agree on every row, so a change to one that misses the other fails
    // here.
    EXPECT_EQ(is_utf8(c.bytes), c.error_at == npos);
  }
  // 0x7F is the last ASCII byte and still counts, as does a control character such as the tab.
  EXPECT_TRUE(is_ascii("\t~\x7f"));
  EXPECT_FALSE(is_ascii("\xff"));
}

// An empty name means that the declared text cannot be used as a charset name. An unfamiliar but
// well-formed name comes back as itself, so a non-empty result does not show that the charset can
// be converted.
struct name_case {
  std::string_view declared, name;
};

constexpr name_case name_cases[] = {
    {"UTF-8", "utf-8"},
    {"utf8", "utf-8"},
    {"\"us-ascii\"", "us-ascii"},
    {" ASCII ", "us-ascii"},
    {"ANSI_X3.4-1968", "us-ascii"},
    {"Latin1", "iso-8859-1"},
    {"ISO_8859-1:1987", "iso-8859-1"},
    {"iso8859-15", "iso-8859-15"},
    {"ISO885915", "iso-8859-15"},
    {"latin9", "iso-8859-15"},
    {"CP1252", "windows-1252"},
    {"x-sjis", "shift_jis"},
    {"ks_c_5601-1987", "cp949"},
    {"ISO-2022-JP", "iso-2022-jp"},
    {"x-unheard-of", "x-unheard-of"},
    {"", ""},
    {"\"\"", ""},
    {"utf-8//TRANSLIT", ""},  // iconv would substitute question marks
    {"utf-8,x", ""},
    {"two words", ""},
    {"b\xe9", ""},
};

TEST(charset, names) {
  for (const auto& c : name_cases) {
    SCOPED_TRACE(test::escaped(c.declared));
    EXPECT_EQ(charset_name(c.declared), c.name);
  }
  // One character past the limit already gives no name.
  EXPECT_EQ(charset_name(std::string(charset_name_limit + 1, 'a')), "");
  EXPECT_TRUE(same_charset("US-ASCII", "csASCII"));
  EXPECT_TRUE(same_charset("latin1", "ISO-8859-1"));
  EXPECT_FALSE(same_charset("iso-8859-1", "iso-8859-15"));
  // Two unusable names both reduce to "", yet they must not count as the same charset.
  EXPECT_FALSE(same_charset("", ""));
  EXPECT_TRUE(charset_is_utf8("UTF8"));
  EXPECT_TRUE(charset_is_ascii("us"));
  EXPECT_FALSE(charset_is_ascii("utf-8"));
}

struct kind_case {
  std::string_view charset;
  bool known;
  ascii_form_t form;
};

// Aliases are passed as they might be declared: "UTF7" must give the same answers as "utf-7", and
// "cp037" the same as "ibm037".
constexpr kind_case kind_cases[] = {
    {"utf-8", true, ascii_form_t::same},
    {"us-ascii", true, ascii_form_t::same},
    {"iso-8859-1", true, ascii_form_t::same},
    {"koi8-r", true, ascii_form_t::same},
    {"iso-2022-jp", true, ascii_form_t::same},
    {"shift_jis", true, ascii_form_t::same},
    {"gb18030", true, ascii_form_t::same},
    {"utf-16", true, ascii_form_t::none},
    {"utf-32le", true, ascii_form_t::none},
    {"utf-7", true, ascii_form_t::line_ends},
    {"UTF7", true, ascii_form_t::line_ends},
    {"ibm037", true, ascii_form_t::none},
    {"cp037", true, ascii_form_t::none},
    {"cp1140", true, ascii_form_t::none},
    {"x-unheard-of", false, ascii_form_t::unknown},
    {"utf-8//IGNORE", false, ascii_form_t::unknown},
};

TEST(charset, known_and_ascii_keeping) {
  for (const auto& c : kind_cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(charset_is_known(c.charset), c.known);
    EXPECT_EQ(ascii_form(c.charset), c.form);
    // Only the form same counts as keeping ASCII. UTF-7 does not qualify, since it writes "+" as
    // "+-", as the "C++" row of conversion_cases shows.
    EXPECT_EQ(charset_keeps_ascii(c.charset), c.form == ascii_form_t::same);
  }
}

// A footer with western, Cyrillic-free and Japanese text, one line each.
constexpr std::string_view societe = "Soci\xc3\xa9t\xc3\xa9 M\xc3\xbcller";  // Société Müller
// Each character takes three bytes, so they start at offsets 0 and 3. The GB2312 row expects only
// {0}: the first character does not fit, the second does.
constexpr std::string_view tokyo = "\xe6\x9d\xb1\xe4\xba\xac";               // 東京

// unfit_at counts bytes of the UTF-8 input, not characters: in societe the accented letters start
// at 4, 7 and 11 because each earlier one takes two bytes.
struct conversion_case {
  const char* name;
  std::string_view charset, utf8;
  conversion_t status;
  std::string_view bytes;             // exact and referenced
  std::vector<std::size_t> unfit_at;  // offsets of the characters that do not fit
};

// The table is const and not constexpr because its vectors allocate memory. The Big5 bytes are
// split into two literals because a \x escape takes every hex digit after it, so "\xaaF" would be
// read as one number.
const conversion_case conversion_cases[] = {
    {"UTF-8 unchanged", "UTF8", "\xe2\x80\x94", conversion_t::exact, "\xe2\x80\x94", {}},
    {"ASCII into us-ascii",
     "us-ascii",
     "Confidential\n",
     conversion_t::exact,
     "Confidential\n",
     {}},
    {"Latin-1", "ISO-8859-1", societe, conversion_t::exact, "Soci\xe9t\xe9 M\xfcller", {}},
    {"em dash not in Latin-1", "iso-8859-1", "a \xe2\x80\x94 b", conversion_t::unfit, "", {2}},
    {"em dash in windows-1252",
     "windows-1252",
     "a \xe2\x80\x94 b",
     conversion_t::exact,
     "a \x97 b",
     {}},
    {"euro in Latin-9", "iso-8859-15", "\xe2\x82\xac", conversion_t::exact, "\xa4", {}},
    {"euro not in Latin-1", "latin1", "5 \xe2\x82\xac", conversion_t::unfit, "", {2}},
    {"KOI8-R", "koi8-r", "\xd0\x9c\xd0\xb8\xd1\x80", conversion_t::exact, "\xed\xc9\xd2", {}},
    {"ISO-2022-JP back to ASCII at the end",
     "iso-2022-jp",
     tokyo,
     conversion_t::exact,
     "\x1b$BEl5~\x1b(B",
     {}},
    {"ISO-2022-JP back to ASCII before each line end",
     "ISO-2022-JP",
     "\xe6\x9d\xb1\r\n\xe4\xba\xac\n",
     conversion_t::exact,
     "\x1b$BEl\x1b(B\r\n\x1b$B5~\x1b(B\n",
     {}},
    {"ISO-2022-JP without Latin letters",
     "iso-2022-jp",
     "\xc3\xa9\xe6\x9d\xb1",
     conversion_t::unfit,
     "",
     {0}},
    {"Shift_JIS", "shift_jis", tokyo, conversion_t::exact, "\x93\x8c\x8b\x9e", {}},
    {"Shift_JIS backslash and tilde", "Shift_JIS", "C:\\~", conversion_t::exact, "C:\\~", {}},
    {"EUC-JP", "euc-jp", tokyo, conversion_t::exact, "\xc5\xec\xb5\xfe", {}},
    {"GB2312 has no traditional form", "gb2312", tokyo, conversion_t::unfit, "", {0}},
    {"GBK has it", "GBK", tokyo, conversion_t::exact, "\x96|\xbe\xa9", {}},
    {"GB18030 holds everything",
     "gb18030",
     "\xf0\x9f\x98\x80",
     conversion_t::exact,
     "\x94\x39\xfc\x36",
     {}},
    {"Big5",
     "big5",
     tokyo,
     conversion_t::exact,
     "\xaa"
     "F\xa8\xca",
     {}},
    {"EUC-KR", "euc-kr", tokyo, conversion_t::exact, "\xd4\xd4\xcc\xc8", {}},
    // Back to direct characters before each line end, as before markers.
    {"UTF-7",
     "utf-7",
     "C++ caf\xc3\xa9\r\n\xc3\xa9",
     conversion_t::exact,
     "C+-+- caf+AOk-\r\n+AOk-",
     {}},
    {"us-ascii cannot hold accents", "us-ascii", societe, conversion_t::unfit, "", {4, 7, 11}},
    {"unknown to iconv", "x-unheard-of", societe, conversion_t::unknown_charset, "", {}},
    {"no charset name", "utf-8//TRANSLIT", societe, conversion_t::unknown_charset, "", {}},
    {"footer not UTF-8", "iso-8859-1", "Soci\xe9t\xe9", conversion_t::not_utf8, "", {}},
};

TEST(charset, from_utf8) {
  for (const auto& c : conversion_cases) {
    SCOPED_TRACE(c.name);
    const auto r = from_utf8(c.utf8, c.charset);
    EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status));
    // Bytes are compared for exact rows only; the "" in the other rows is a placeholder, not an
    // expectation.
    if (c.status == conversion_t::exact) {
      EXPECT_EQ(test::escaped(r.bytes), test::escaped(c.bytes));
    }
    std::vector<std::size_t> at;
    for (const auto& u : r.unfit) at.push_back(u.offset);
    // Checked whatever the status, so an unknown charset or invalid UTF-8 must report no unfit
    // characters.
    EXPECT_EQ(at, c.unfit_at);
  }
  // The error is at 4, after "Soci": 0xE9 opens a three-byte sequence, but "t" cannot continue it.
  const auto bad = from_utf8("Soci\xe9t\xe9", "iso-8859-1");
  EXPECT_EQ(bad.error_at, 4U);
  const auto dash = from_utf8("a \xe2\x80\x94", "iso-8859-1");
  // An ASSERT, because the next line indexes the vector and must not run when it is empty.
  ASSERT_EQ(dash.unfit.size(), 1U);
  EXPECT_EQ(dash.unfit[0].code_point, U'\u2014');
}

// Characters that do not fit become decimal references, U+6771 giving &#26481;, and are still
// listed in unfit. In ISO-2022-JP the reference must follow the escape back to ASCII, or its
// characters would be read as Japanese.
const conversion_case html_cases[] = {
    {"everything fits", "iso-8859-1", societe, conversion_t::exact, "Soci\xe9t\xe9 M\xfcller", {}},
    {"Japanese in Latin-1",
     "iso-8859-1",
     "<p>\xe6\x9d\xb1\xe4\xba\xac \xc3\xa9</p>",
     conversion_t::referenced,
     "<p>&#26481;&#20140; \xe9</p>",
     {3, 6}},
    {"reference written in ASCII state",
     "iso-2022-jp",
     "\xe6\x9d\xb1\xc3\xa9\xe4\xba\xac",
     conversion_t::referenced,
     "\x1b$BEl\x1b(B&#233;\x1b$B5~\x1b(B",
     {3}},
    {"emoji in us-ascii",
     "us-ascii",
     "a\xf0\x9f\x98\x80",
     conversion_t::referenced,
     "a&#128512;",
     {1}},
    {"unknown to iconv", "x-unheard-of", tokyo, conversion_t::unknown_charset, "", {}},
};

TEST(charset, html_from_utf8) {
  for (const auto& c : html_cases) {
    SCOPED_TRACE(c.name);
    const auto r = html_from_utf8(c.utf8, c.charset);
    EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status));
    // Unlike the from_utf8 test, this compares bytes for every status, so an unknown charset must
    // give empty output.
    EXPECT_EQ(test::escaped(r.bytes), test::escaped(c.bytes));
    std::vector<std::size_t> at;
    for (const auto& u : r.unfit) at.push_back(u.offset);
    EXPECT_EQ(at, c.unfit_at);
  }
}

// replaced counts input bytes that were not valid in the charset, even when they still gave
// readable text: the windows-1252 row expects 4 without a single U+FFFD.
struct decoding_case {
  const char* name;
  std::string_view charset;
  std::vector<std::string_view> pieces;
  std::string_view utf8;
  std::size_t replaced;
};

const decoding_case decoding_cases[] = {
    {"Latin-1", "iso-8859-1", {"Soci\xe9t\xe9"}, "Soci\xc3\xa9t\xc3\xa9", 0},
    {"Shift_JIS cut inside a character", "shift_jis", {"\x93", "\x8c\x8b", "\x9e"}, tokyo, 0},
    {"Shift_JIS backslash", "shift_jis", {"C:\\"}, "C:\\", 0},
    {"ISO-2022-JP cut inside an escape", "iso-2022-jp", {"\x1b$", "BEl5~\x1b(B"}, tokyo, 0},
    {"GBK text labelled GB2312", "gb2312", {"\x96|\xbe\xa9"}, tokyo, 0},
    {"CP949 text labelled EUC-KR", "euc-kr", {"\x81\x41"}, "\xea\xb0\x82", 0},
    {"byte not in Shift_JIS", "shift_jis", {"a\xa0z"}, "a\xef\xbf\xbdz", 1},
    {"sequence cut at the end", "shift_jis", {"a\x93"}, "a\xef\xbf\xbd", 1},
    {"US-ASCII keeps UTF-8", "us-ascii", {"a\xc3", "\xa9"}, "a\xc3\xa9", 0},
    {"US-ASCII reads other 8-bit bytes as windows-1252",
     "US-ASCII",
     {"\x93x\x94 \xe9\x81"},
     "\xe2\x80\x9cx\xe2\x80\x9d \xc3\xa9\xc2\x81",
     4},
    // glibc reads a Big5 0x80 as U+0080; no byte 0x80 is Big5 text.
    {"Big5 byte 0x80",
     "big5",
     {"a\x80"
      "b"},
     "a\xef\xbf\xbd"
     "b",
     1},
    {"Big5 lead byte before 0x80",
     "big5",
     {"\xa4",
      "\x80"
      "z"},
     "\xef\xbf\xbd\xef\xbf\xbdz",
     2},
    {"CP950 0x80 between characters",
     "cp950",
     {"\xa4@\x80\xa4@"},
     "\xe4\xb8\x80\xef\xbf\xbd\xe4\xb8\x80",
     1},
    {"unknown charset copied", "x-unheard-of", {"a\xff"}, "a\xff", 0},
};

TEST(charset, to_utf8) {
  for (const auto& c : decoding_cases) {
    SCOPED_TRACE(c.name);
    to_utf8 decoder(c.charset);
    EXPECT_EQ(decoder.known(), c.charset != "x-unheard-of");
    std::string out;
    // convert appends to out, so the pieces join up in one string.
    for (auto piece : c.pieces) decoder.convert(piece, out);
    // Must come before the checks: a lone lead byte such as 0x93 may be completed by the next
    // piece, so only finish can turn it into U+FFFD and count it.
    decoder.finish(out);
    EXPECT_EQ(test::escaped(out), test::escaped(c.utf8));
    EXPECT_EQ(decoder.replaced(), c.replaced);
  }
}

// glibc's list tells a charset whose module failed to load from one it has
// never heard of; names are compared as iconv_open compares them.
TEST(charset, gconv_list_names_the_charsets_with_modules) {
  for (const char* listed : {"big5", "BIG5", "sjis", "shift_jis", "euc-kr", "iso-2022-jp", "utf-7",
                             "windows-31j", "cp949", "gb18030", "iso-8859-15"}) {
    SCOPED_TRACE(listed);
    EXPECT_TRUE(gconv_lists(listed, true));
    EXPECT_TRUE(gconv_lists(listed, false));
  }
  // "utf-8" is known to charset_is_known but not listed, as glibc converts it without a module.
  // Absence from the list alone therefore does not make a charset unknown.
  for (const char* unlisted : {"x-no-such-charset", "", "utf-8"}) {
    SCOPED_TRACE(unlisted);
    EXPECT_FALSE(gconv_lists(unlisted, true));
  }
}

// Whatever converts exactly reads back as the same text, a byte at a time.
TEST(charset, exact_conversions_read_back) {
  // The footer mixes accented Latin, Japanese, an em dash and Cyrillic, so many of the charsets
  // cannot hold all of it; societe and tokyo are also tried alone for that reason.
  const std::string footer = "\n-- \n" + std::string(societe) + "\r\n" + std::string(tokyo) +
                             " \xe2\x80\x94 \xd0\x9c\xd0\xb8\xd1\x80\n";
  for (std::string_view charset :
       {"utf-8", "iso-8859-1", "windows-1252", "koi8-r", "iso-2022-jp", "shift_jis", "euc-jp",
        "gb2312", "gbk", "gb18030", "big5", "euc-kr", "us-ascii"}) {
    for (std::string_view text : {std::string_view(footer), societe, tokyo}) {
      SCOPED_TRACE(std::string(charset) + ": " + test::escaped(text));
      const auto r = from_utf8(text, charset);
      // A pair that does not fit, such as tokyo in iso-8859-1, is skipped and not failed;
      // conversion_cases states which texts must fit.
      if (r.status != conversion_t::exact) continue;
      to_utf8 decoder(charset);
      std::string back;
      // Single bytes cut every multi-byte character and escape sequence at each possible place.
      // The view covers only the loop variable, so the decoder has to carry unfinished bytes
      // itself.
      for (char b : r.bytes) decoder.convert(std::string_view(&b, 1), back);
      decoder.finish(back);
      EXPECT_EQ(test::escaped(back), test::escaped(text));
      // Matching text is not enough, since a byte can be counted as replaced and still decode to
      // something readable.
      EXPECT_EQ(decoder.replaced(), 0U);
    }
  }
}

}  // namespace
}  // namespace trailmarker
