// codec/charset.h - footer text in a part's own character set.
//
// Footer files are UTF-8.  A text part declares its charset; a footer goes
// into it converted to that charset when the charset holds every character
// of the footer, and otherwise the caller chooses between an HTML footer with
// numeric character references, relabelling the part as UTF-8 (its text
// converted with to_utf8), or leaving the part to a MIME footer.
//
// Conversion goes through glibc's iconv without transliteration: a character
// that does not survive the round trip back to UTF-8 is one the charset
// cannot hold.  A stateful charset (ISO-2022-JP) is brought back to its
// initial state before every line break and at the end, so that converted
// text can be placed between any two lines of a part.
//
// iconv failing for any reason but an unknown charset (out of memory above
// all) ends the run: 71 for memory, else 71 with the system's error text.
//
// Charset names are compared case-insensitively with the usual aliases
// folded ("latin1" is "iso-8859-1", "ascii" is "us-ascii", "utf8" is
// "utf-8").  Only a MIME token of at most charset_name_limit characters is
// handed to iconv: iconv reads "//" suffixes as options (transliteration
// would turn what does not fit into question marks) and an empty name as the
// locale's charset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trailmarker {

inline constexpr std::size_t charset_name_limit = 64;  // longer is no charset name

// utf8_error_at - offset of the first byte not part of well-formed UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included), or
// std::string_view::npos
std::size_t utf8_error_at(std::string_view bytes);

// is_utf8 - utf8_error_at found nothing
bool is_utf8(std::string_view bytes);

// is_ascii - no byte above 127
bool is_ascii(std::string_view bytes);

// charset_name - a declared charset in its usual form: the blanks and quotes
// around it gone, lower case, aliases folded; "" when it is no MIME token
std::string charset_name(std::string_view declared);

// same_charset - the two names denote the same charset (charset_name
// equal and not empty)
bool same_charset(std::string_view a, std::string_view b);

// charset_is_utf8, charset_is_ascii - the name is an alias of UTF-8 or of
// US-ASCII
bool charset_is_utf8(std::string_view declared);

bool charset_is_ascii(std::string_view declared);

// charset_is_wide - the name is one of UTF-16, UTF-32, UCS-2 or UCS-4,
// whose text has no ASCII bytes (told by the name alone, without iconv)
bool charset_is_wide(std::string_view declared);

// charset_is_known - iconv converts between the charset and UTF-8
bool charset_is_known(std::string_view declared);

// charset_keeps_ascii - ASCII text (tab, CR, LF and the printable
// characters) is the same bytes in the charset as in ASCII, so that markers,
// tags and line ends are found in it as bytes; false for UTF-16, UTF-32,
// UTF-7 and EBCDIC, and for a charset unknown to iconv
bool charset_keeps_ascii(std::string_view declared);

// ascii_form_t - how a charset writes ASCII text
enum class ascii_form_t : int {
  same = 0,       // every ASCII character as its own byte
  line_ends = 1,  // tab, CR, LF and space as their own bytes, the rest not (UTF-7)
  none = 2,       // not even line ends (UTF-16, UTF-32, EBCDIC)
  unknown = 3     // iconv does not know the charset (or it is no name)
};

// ascii_form - how the declared charset writes ASCII text
ascii_form_t ascii_form(std::string_view declared);

enum class conversion_t : int {
  exact = 0,            // every character converted
  referenced = 1,       // HTML: what does not fit written as &#N;, the rest converted
  unfit = 2,            // the charset cannot hold the characters listed
  unknown_charset = 3,  // iconv does not know the charset (or it is no name)
  not_utf8 = 4          // the text is not UTF-8; error_at tells where
};

// unfit_t - a character of the UTF-8 text that the charset cannot hold
struct unfit_t {
  std::size_t offset;  // of its first byte in the UTF-8 text
  char32_t code_point;
};

struct converted_t {
  conversion_t status = conversion_t::exact;
  std::string bytes;           // exact and referenced: the text in the charset
  std::vector<unfit_t> unfit;  // unfit: what does not fit; referenced: what became &#N;
  std::size_t error_at = 0;    // not_utf8: offset of the first bad byte
};

// from_utf8 - UTF-8 text in the charset; bytes are meaningful only when
// the status is exact
converted_t from_utf8(std::string_view utf8, std::string_view charset);

// html_from_utf8 - the same for HTML text: each character the charset
// cannot hold becomes a decimal numeric character reference, itself
// converted (status referenced, the characters listed in unfit)
converted_t html_from_utf8(std::string_view utf8, std::string_view charset);

// to_utf8 - a part's text, a piece at a time, from its charset into UTF-8.
//
// A sequence cut at the end of a piece is held for the next; bytes that
// are not text in the charset become U+FFFD and are counted.  Decoding is
// lenient where senders are: text labelled GB2312 or GBK is read as GB18030,
// EUC-KR as its superset CP949, and US-ASCII text keeps valid UTF-8 as it is
// and reads any other byte above 127 as windows-1252.
class to_utf8 {
 public:
  explicit to_utf8(std::string_view charset);
  ~to_utf8();
  to_utf8(const to_utf8&) = delete;
  to_utf8& operator=(const to_utf8&) = delete;

  // known - false when iconv does not know the charset; convert then copies
  bool known() const { return known_; }

  // convert - append the UTF-8 for in to out
  void convert(std::string_view in, std::string& out);
  // finish - held bytes become U+FFFD; the state returns to its initial one
  void finish(std::string& out);

  // replaced - bytes so far that were not text in the charset
  std::size_t replaced() const { return replaced_; }

 private:
  // convert_ascii, convert_iconv - convert after what was held is put in front
  void convert_ascii(std::string_view in, std::string& out);
  void convert_iconv(std::string_view in, std::string& out);
  // convert_run - iconv on in, which holds no byte the charset lacks
  void convert_run(std::string_view in, std::string& out);

  void* cd_ = nullptr;  // an iconv_t
  bool known_ = false;
  bool ascii_ = false;
  bool no_byte_80_ = false;  // Big5 and its kin, where glibc passes 0x80 as U+0080
  std::string held_;
  std::size_t replaced_ = 0;
};

}  // namespace trailmarker
