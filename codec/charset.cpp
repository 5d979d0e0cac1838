// codec/charset.cpp - UTF-8 checks, charset names and conversion with iconv.
//
// Each conversion opens its own iconv descriptors and closes them before it
// returns; to_utf8 keeps one for the life of the part.  Nothing here writes
// to the message streams or logs: the callers say what happened, but for
// iconv itself failing, which ends the run.
#include "codec/charset.h"

#include <iconv.h>
#include <sysexits.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/diagnostics.h"
#include "codec/gconv_list.h"

namespace trailmarker {

static constexpr auto npos = std::string_view::npos;

// sequence_length - the length of the well-formed UTF-8 sequence at the
// start of s, 0 if it is ill-formed, or -1 if s ends inside a sequence that
// is well-formed so far
static int sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below
    if (b0 == 0xED) hi = 0x9F;  // surrogates above
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

// code_point - the code point of the well-formed sequence of n bytes at s
static char32_t code_point(std::string_view s, int n) {
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[0]) & lead_mask[n];
  for (int i = 1; i < n; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) & 0x3F);
  return c;
}

// append_utf8 - the UTF-8 bytes of c
static void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

std::size_t utf8_error_at(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = sequence_length(bytes.substr(i));
    if (n <= 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return npos;
}

bool is_utf8(std::string_view bytes) { return utf8_error_at(bytes) == npos; }

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- names

struct alias_t {
  std::string_view alias, name;
};

// Names a sender may write for a charset, beside the name it has here; the
// ISO 8859 and windows code page spellings are folded by rule, below.
inline constexpr alias_t aliases[] = {
    {"ascii", "us-ascii"},
    {"us", "us-ascii"},
    {"ansi_x3.4-1968", "us-ascii"},
    {"ansi_x3.4-1986", "us-ascii"},
    {"iso646-us", "us-ascii"},
    {"iso_646.irv:1991", "us-ascii"},
    {"iso-ir-6", "us-ascii"},
    {"cp367", "us-ascii"},
    {"ibm367", "us-ascii"},
    {"csascii", "us-ascii"},
    {"646", "us-ascii"},
    {"utf8", "utf-8"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode-2-0-utf-8", "utf-8"},
    {"x-unicode20utf8", "utf-8"},
    {"latin1", "iso-8859-1"},
    {"latin-1", "iso-8859-1"},
    {"l1", "iso-8859-1"},
    {"cp819", "iso-8859-1"},
    {"ibm819", "iso-8859-1"},
    {"iso-ir-100", "iso-8859-1"},
    {"csisolatin1", "iso-8859-1"},
    {"latin2", "iso-8859-2"},
    {"l2", "iso-8859-2"},
    {"latin3", "iso-8859-3"},
    {"latin4", "iso-8859-4"},
    {"latin5", "iso-8859-9"},
    {"latin6", "iso-8859-10"},
    {"latin7", "iso-8859-13"},
    {"latin8", "iso-8859-14"},
    {"latin9", "iso-8859-15"},
    {"latin-9", "iso-8859-15"},
    {"l9", "iso-8859-15"},
    {"latin10", "iso-8859-16"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-8-i", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"sjis", "shift_jis"},
    {"shift-jis", "shift_jis"},
    {"x-sjis", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"csshiftjis", "shift_jis"},
    {"cp932", "windows-31j"},
    {"x-ms-cp932", "windows-31j"},
    {"eucjp", "euc-jp"},
    {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"},
    {"euckr", "euc-kr"},
    {"ks_c_5601-1987", "cp949"},
    {"ks_c_5601-1989", "cp949"},
    {"ks_c_5601", "cp949"},
    {"ksc5601", "cp949"},
    {"ksc_5601", "cp949"},
    {"uhc", "cp949"},
    {"windows-949", "cp949"},
    {"x-windows-949", "cp949"},
    {"euc-cn", "gb2312"},
    {"x-euc-cn", "gb2312"},
    {"csgb2312", "gb2312"},
    {"x-gbk", "gbk"},
    {"cp936", "gbk"},
    {"ms936", "gbk"},
    {"windows-936", "gbk"},
    {"big-5", "big5"},
    {"x-x-big5", "big5"},
    {"cn-big5", "big5"},
    {"csbig5", "big5"},
    {"cskoi8r", "koi8-r"},
    {"x-mac-roman", "macintosh"},
    {"mac", "macintosh"},
};

// Read as a wider charset that holds it, since senders write the wider one
// under the narrower name.
inline constexpr alias_t decoded_as[] = {
    {"gb2312", "gb18030"},
    {"gbk", "gb18030"},
    {"euc-kr", "cp949"},
    {"shift_jis", "windows-31j"},  // glibc's Shift_JIS reads 0x5C as a yen sign
};

// Charsets without a byte 0x80, which glibc reads as U+0080 in them.
inline constexpr std::string_view without_byte_80[] = {"big5", "big5-hkscs", "big5hkscs", "cp950"};

// is_name_char - a character a MIME token may hold, and ":", which
// registered names such as "ISO_8859-1:1987" hold and iconv reads as text
static bool is_name_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 32 || b >= 127) return false;
  return std::string_view("()<>@,;\\\"/[]?=").find(c) == npos;
}

// digits_after - the digits ending name after prefix (an optional "-" or "_"
// between), or "" when name is not of that form
static std::string_view digits_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return {};
  name.remove_prefix(prefix.size());
  if (!name.empty() && (name[0] == '-' || name[0] == '_')) name.remove_prefix(1);
  if (name.empty() || name.size() > 5) return {};
  const bool digits =
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? name : std::string_view{};
}

std::string charset_name(std::string_view declared) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  };
  trim(declared);
  if (declared.size() >= 2 && declared.front() == '"' && declared.back() == '"') {
    declared = declared.substr(1, declared.size() - 2);
    trim(declared);
  }
  if (declared.empty() || declared.size() > charset_name_limit) return {};
  if (!std::all_of(declared.begin(), declared.end(), is_name_char)) return {};
  std::string name(declared);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const auto& a : aliases) {
    if (a.alias == name) return std::string(a.name);
  }
  // iso8859-1, iso_8859-1, iso88591, iso_8859-1:1987 and the like
  std::string_view rest = name;
  if (const auto colon = rest.find(':'); colon != npos) rest = rest.substr(0, colon);
  if (rest.starts_with("iso")) {
    std::string_view after = rest.substr(3);
    if (!after.empty() && (after[0] == '-' || after[0] == '_')) after.remove_prefix(1);
    if (const auto part = digits_after(after, "8859"); !part.empty()) {
      return "iso-8859-" + std::string(part);
    }
  }
  // cp1252, x-cp1252, windows1252
  for (std::string_view prefix : {"cp", "x-cp", "windows"}) {
    const auto page = digits_after(name, prefix);
    if (page.size() == 4 && page.starts_with("125")) return "windows-" + std::string(page);
  }
  return name;
}

bool same_charset(std::string_view a, std::string_view b) {
  const auto na = charset_name(a);
  return !na.empty() && na == charset_name(b);
}

bool charset_is_utf8(std::string_view declared) { return charset_name(declared) == "utf-8"; }

bool charset_is_ascii(std::string_view declared) { return charset_name(declared) == "us-ascii"; }

bool charset_is_wide(std::string_view declared) {
  const auto name = charset_name(declared);
  for (std::string_view family :
       {"utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4"}) {
    if (name.starts_with(family)) return true;
  }
  return name == "unicode" || name == "unicodefffe" ||
         name == "unicodefeff";  // UTF-16 by other names
}

// ---- iconv

static iconv_t invalid_descriptor() { return reinterpret_cast<iconv_t>(-1); }

// open_conversion - iconv_open, or invalid_descriptor() when iconv does not
// know a charset; any other failure ends the run.  glibc says "unknown"
// (EINVAL) also when it could not load its table of conversions or a
// conversion's module, as when memory runs short: an unknown charset is
// believed only while a conversion that every glibc has still opens, and
// only for a charset that glibc's own list does not name: the small module
// of the probe may load where a large one (Big5, Shift_JIS) cannot.  One
// of to and from is UTF-8, which glibc holds built in.
static iconv_t open_conversion(const char* to, const char* from) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == invalid_descriptor()) {
    resort_to_exit(errno == ENOMEM, msg::out_of_memory, EX_OSERR);
    resort_to_errno(errno != EINVAL, msg::error_opening_conversion, EX_OSERR);
    const iconv_t probe = iconv_open("UTF-8", "ISO-8859-15");
    resort_to_exit(probe == invalid_descriptor() && errno == ENOMEM, msg::out_of_memory, EX_OSERR);
    resort_to_exit(probe == invalid_descriptor(), msg::conversions_not_loaded, EX_OSERR);
    iconv_close(probe);
    const bool into = std::strcmp(from, "UTF-8") == 0;
    resort_to_exit(gconv_lists(into ? to : from, into), msg::conversions_not_loaded, EX_OSERR);
  }
  return cd;
}

// descriptor - an iconv descriptor, closed with its owner
class descriptor {
 public:
  descriptor(const std::string& to, const std::string& from)
      : cd_(to.empty() || from.empty() ? invalid() : open_conversion(to.c_str(), from.c_str())) {}

  ~descriptor() {
    if (ok()) iconv_close(cd_);
  }

  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;

  bool ok() const { return cd_ != invalid(); }

  iconv_t get() const { return cd_; }

 private:
  static iconv_t invalid() { return invalid_descriptor(); }

  iconv_t cd_;
};

// run_t - what a conversion found
enum class run_t : int { converted, irreversible, bad_input, cut_input };

// iconv_step - iconv on the rest of in (or, with rest null, the flush),
// growing out as needed; the input consumed is removed from rest
static run_t iconv_step(iconv_t cd, std::string_view* rest, std::string& out) {
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = 16 + (rest ? rest->size() * 4 : 0);
    out.resize(used + room);
    char* to = out.data() + used;
    std::size_t to_left = room;
    char* from = rest ? const_cast<char*>(rest->data()) : nullptr;
    std::size_t from_left = rest ? rest->size() : 0;
    const std::size_t r =
        iconv(cd, rest ? &from : nullptr, rest ? &from_left : nullptr, &to, &to_left);
    const int failure = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.resize(used + (room - to_left));
    if (rest) rest->remove_prefix(rest->size() - from_left);
    if (failure == E2BIG) continue;
    if (failure == EINVAL) return run_t::cut_input;
    if (failure == EILSEQ) return run_t::bad_input;
    resort_to_exit(failure == ENOMEM, msg::out_of_memory, EX_OSERR);
    errno = failure;
    resort_to_errno(failure != 0, msg::error_converting, EX_OSERR);
    return r == 0 ? run_t::converted : run_t::irreversible;
  }
}

// run - convert all of in, appending to out
static run_t run(iconv_t cd, std::string_view in, std::string& out) {
  return iconv_step(cd, &in, out);
}

// flush - return cd to its initial state, appending the bytes that take
// the output there
static void flush(iconv_t cd, std::string& out) { iconv_step(cd, nullptr, out); }

// reset - return cd to its initial state without output
static void reset(iconv_t cd) { iconv(cd, nullptr, nullptr, nullptr, nullptr); }

// is_line_break - CR or LF, before which a stateful charset returns to its
// initial state
static bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// convert_lines - all of in through cd, flushed before each line break and
// at the end; false when a character is not converted exactly
static bool convert_lines(iconv_t cd, std::string_view in, std::string& out) {
  while (!in.empty()) {
    const auto cut =
        static_cast<std::size_t>(std::find_if(in.begin(), in.end(), is_line_break) - in.begin());
    if (cut > 0 && run(cd, in.substr(0, cut), out) != run_t::converted) return false;
    if (cut == in.size()) break;
    flush(cd, out);
    if (run(cd, in.substr(cut, 1), out) != run_t::converted) return false;
    in.remove_prefix(cut + 1);
  }
  flush(cd, out);
  return true;
}

// round_trips - text through to and back through back is text again
static bool round_trips(iconv_t to, iconv_t back, std::string_view text, std::string& converted) {
  reset(to);
  converted.clear();
  if (!convert_lines(to, text, converted)) return false;
  reset(back);
  std::string again;
  if (run(back, converted, again) != run_t::converted) return false;
  flush(back, again);
  return again == text;
}

// fits - the one character c survives the trip through to and back; an
// ASCII character also fits where to writes it as its own byte (glibc reads
// Shift_JIS 0x5C back as a yen sign, where readers show a backslash)
static bool fits(iconv_t to, iconv_t back, std::string_view c, std::string& converted) {
  if (round_trips(to, back, c, converted)) return true;
  if (static_cast<unsigned char>(c[0]) >= 0x80) return false;
  reset(to);
  converted.clear();
  return run(to, c, converted) == run_t::converted && converted == c;
}

bool charset_is_known(std::string_view declared) {
  const auto name = charset_name(declared);
  descriptor to(name, "UTF-8"), back("UTF-8", name);
  return to.ok() && back.ok();
}

bool charset_keeps_ascii(std::string_view declared) {
  return ascii_form(declared) == ascii_form_t::same;
}

// written_as_itself - text converted through cd is the same bytes
static bool written_as_itself(iconv_t cd, std::string_view text) {
  reset(cd);
  std::string converted;
  if (run(cd, text, converted) != run_t::converted) return false;
  flush(cd, converted);
  return converted == text;
}

ascii_form_t ascii_form(std::string_view declared) {
  const auto name = charset_name(declared);
  if (name == "us-ascii" || name == "utf-8") return ascii_form_t::same;
  if (charset_is_wide(name)) return ascii_form_t::none;
  descriptor to(name, "UTF-8"), back("UTF-8", name);
  if (!to.ok() || !back.ok()) return ascii_form_t::unknown;
  std::string ascii = "\t\r\n";
  for (char c = ' '; c < 127; ++c) ascii += c;
  if (written_as_itself(to.get(), ascii)) return ascii_form_t::same;
  return written_as_itself(to.get(), "\t\r\n ") ? ascii_form_t::line_ends : ascii_form_t::none;
}

// reference - the HTML numeric character reference for c
static std::string reference(char32_t c) {
  return "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
}

// convert - from_utf8, with references for HTML
static converted_t convert(std::string_view utf8, std::string_view charset, bool html) {
  converted_t r;
  if (const auto bad = utf8_error_at(utf8); bad != npos) {
    r.status = conversion_t::not_utf8;
    r.error_at = bad;
    return r;
  }
  const auto name = charset_name(charset);
  if (name == "utf-8" || (name == "us-ascii" && is_ascii(utf8))) {
    r.bytes = utf8;
    return r;
  }
  descriptor to(name, "UTF-8"), probe(name, "UTF-8"), back("UTF-8", name);
  if (!to.ok() || !probe.ok() || !back.ok()) {
    r.status = conversion_t::unknown_charset;
    return r;
  }
  if (round_trips(to.get(), back.get(), utf8, r.bytes)) return r;

  // Some character does not fit: character by character, each tried on its
  // own so that the main descriptor's state sees only what is written.
  r.bytes.clear();
  reset(to.get());
  std::string tried;
  std::size_t run_from = 0;  // the start of the characters that fit, not yet converted
  auto write_run = [&](std::size_t end) {
    if (end > run_from) run(to.get(), utf8.substr(run_from, end - run_from), r.bytes);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto rest = utf8.substr(i);
    const auto n = static_cast<std::size_t>(sequence_length(rest));
    const auto one = rest.substr(0, n);
    if (is_line_break(one[0])) {
      write_run(i);
      flush(to.get(), r.bytes);
      run_from = i;
    } else if (!fits(probe.get(), back.get(), one, tried)) {
      write_run(i);
      r.unfit.push_back({i, code_point(one, static_cast<int>(n))});
      if (html) run(to.get(), reference(r.unfit.back().code_point), r.bytes);
      run_from = i + n;
    }
    i += n;
  }
  write_run(utf8.size());
  flush(to.get(), r.bytes);
  if (!r.unfit.empty()) r.status = html ? conversion_t::referenced : conversion_t::unfit;
  return r;
}

converted_t from_utf8(std::string_view utf8, std::string_view charset) {
  return convert(utf8, charset, false);
}

converted_t html_from_utf8(std::string_view utf8, std::string_view charset) {
  return convert(utf8, charset, true);
}

// ---- into UTF-8

// What windows-1252 holds at 0x80..0x9F; the five bytes it leaves open
// stay the C1 controls of the same number.
inline constexpr std::array<char16_t, 32> windows_1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// append_windows_1252 - the UTF-8 for byte c read as windows-1252
static void append_windows_1252(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  append_utf8(out, b >= 0x80 && b < 0xA0 ? windows_1252_high[b - 0x80] : b);
}

to_utf8::to_utf8(std::string_view charset) {
  auto name = charset_name(charset);
  if (name == "us-ascii") {
    known_ = ascii_ = true;
    return;
  }
  for (const auto& d : decoded_as) {
    if (d.alias == name) name = d.name;
  }
  if (name.empty()) return;
  const iconv_t cd = open_conversion("UTF-8", name.c_str());
  if (cd == invalid_descriptor()) return;
  cd_ = cd;
  known_ = true;
  no_byte_80_ = std::find(std::begin(without_byte_80), std::end(without_byte_80), name) !=
                std::end(without_byte_80);
}

to_utf8::~to_utf8() {
  if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

void to_utf8::convert(std::string_view in, std::string& out) {
  std::string joined;  // what was held, then in
  if (!held_.empty()) {
    joined = held_ + std::string(in);
    held_.clear();
    in = joined;
  }
  if (!known_) {
    out += in;
  } else if (ascii_) {
    convert_ascii(in, out);
  } else {
    convert_iconv(in, out);
  }
}

void to_utf8::convert_ascii(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += in[i++];
      continue;
    }
    const int n = sequence_length(in.substr(i));
    if (n > 0) {
      out += in.substr(i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else if (n < 0) {
      held_ = in.substr(i);
      return;
    } else {
      append_windows_1252(out, in[i++]);
      ++replaced_;
    }
  }
}

// A byte 0x80 is no text in Big5 (it is neither a lead nor a trail byte),
// and no character of it ever holds one, so the text is cut there: what
// stands before goes through iconv, a lead byte held before it is invalid
// as glibc finds a lead byte with a wrong trail byte, and the 0x80 itself
// is invalid too.  The charset has no state that the cut could break.
void to_utf8::convert_iconv(std::string_view in, std::string& out) {
  for (auto at = no_byte_80_ ? in.find('\x80') : npos; at != npos; at = in.find('\x80')) {
    convert_run(in.substr(0, at), out);
    replaced_ += held_.size() + 1;
    out += replacement_character;
    if (!held_.empty()) out += replacement_character;
    held_.clear();
    in.remove_prefix(at + 1);
  }
  convert_run(in, out);
}

void to_utf8::convert_run(std::string_view in, std::string& out) {
  const auto cd = static_cast<iconv_t>(cd_);
  while (!in.empty()) {
    switch (iconv_step(cd, &in, out)) {
      case run_t::converted:
      case run_t::irreversible: return;
      case run_t::cut_input: held_ = in; return;
      case run_t::bad_input:
        out += replacement_character;
        ++replaced_;
        in.remove_prefix(1);
        break;
    }
  }
}

void to_utf8::finish(std::string& out) {
  if (ascii_) {  // the start of a UTF-8 sequence that never ended
    for (char c : held_) append_windows_1252(out, c);
    replaced_ += held_.size();
    held_.clear();
  } else if (!held_.empty()) {
    out += replacement_character;
    replaced_ += held_.size();
    held_.clear();
  }
  if (cd_) flush(static_cast<iconv_t>(cd_), out);
}

}  // namespace trailmarker
