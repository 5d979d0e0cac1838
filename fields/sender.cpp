// fields/sender.cpp - the first mailbox of a From: header, and RFC 2047
// encoded words.
#include "fields/sender.h"

#include "codec/base64_rules.h"
#include "codec/charset.h"

namespace trailmarker {

// Takes the sender's address and display name out of a From: header. The header is unfolded first,
// then scanned once, character by character, until the first mailbox is complete; quotes, comments
// and angle brackets decide which strings the text goes to. The name then has its blanks
// collapsed, its encoded words decoded and, if the result is not UTF-8, its bytes converted.
// Decoding gathers the bytes of neighbouring words before converting them. Nothing is kept between
// calls.
static bool blank(char c) { return c == ' ' || c == '\t'; }

static std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// blanks_collapsed - runs of blanks as one space, none at either end
static std::string blanks_collapsed(std::string_view s) {
  std::string out;
  for (const char c : trimmed(s)) {
    if (blank(c)) {
      // A tab was written as a space, so testing for a space catches runs of either.
      if (!out.empty() && out.back() == ' ') continue;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// encoded_word - the parts of an encoded word at the start of s, and its length
struct encoded_word {
  std::string_view charset;
  char encoding = 0;  // 'q' or 'b'
  std::string_view text;
  std::size_t length = 0;
};

// Succeeds only for a whole word at the very start of s. On false, w may be partly filled, so
// callers read it only after true.
static bool read_encoded_word(std::string_view s, encoded_word& w) {
  if (!s.starts_with("=?")) return false;
  const std::size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  // The search starts past the second '?', or Q text beginning with '=' would look like the end:
  // in "=?utf-8?q?=41?=" q1 is 7, the search starts at 10 and finds 13, so text is "=41" and
  // length 15.
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return false;
  w.charset = s.substr(2, q1 - 2);
  const std::size_t star = w.charset.find('*');  // a language after the charset
  if (star != std::string_view::npos) w.charset = w.charset.substr(0, star);
  w.encoding = static_cast<char>(s[q1 + 1] | 0x20);
  w.text = s.substr(q1 + 3, end - q1 - 3);
  w.length = end + 2;
  // Refusing an empty charset lets decode_encoded_words take an empty pending_charset to mean that
  // nothing is waiting.
  if (w.charset.empty() || (w.encoding != 'q' && w.encoding != 'b')) return false;
  for (const char c : w.text) {
    if (blank(c)) return false;
  }
  return true;
}

// word_bytes - the bytes an encoded word's text stands for
static std::string word_bytes(const encoded_word& w) {
  std::string out;
  if (w.encoding == 'q') {
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      const char c = w.text[i];
      if (c == '_') {
        out += ' ';
      } else if (c == '=' && i + 2 < w.text.size() && hex_value(w.text[i + 1]) >= 0 &&
                 hex_value(w.text[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(w.text[i + 1]) * 16 + hex_value(w.text[i + 2]));
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  }
  // Six bits come in per character and a byte goes out once eight are held. "QUI=" brings 16, 20
  // and 8: after 12 bits 'A' goes out and 4 stay, after 6 more 'B' goes out and the last 2 are
  // dropped.
  unsigned bits = 0;
  int held = 0;
  for (const char c : w.text) {
    const int v = b64_value(static_cast<unsigned char>(c));
    if (v < 0) continue;  // padding, or a stray byte
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::string decode_encoded_words(std::string_view text) {
  std::string out;
  // Adjacent words of one charset are converted together: a character may
  // be split between them.
  std::string pending;
  std::string pending_charset;
  const auto flush = [&] {
    if (pending_charset.empty()) return;
    to_utf8 conversion(pending_charset);
    conversion.convert(pending, out);
    conversion.finish(out);
    pending.clear();
    pending_charset.clear();
  };
  bool after_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    encoded_word w;
    if (read_encoded_word(text.substr(i), w) && charset_is_known(w.charset)) {
      // Bytes in another charset must be converted before this word's bytes join pending.
      if (!pending_charset.empty() && !same_charset(pending_charset, w.charset)) flush();
      pending_charset.assign(w.charset);
      pending += word_bytes(w);
      i += w.length;
      after_word = true;
      continue;
    }
    // Looks past the blanks without flushing, so a character split between two words survives the
    // gap. If no decodable word follows, the blanks are copied as text.
    if (after_word && blank(text[i])) {
      std::size_t n = i;
      while (n < text.size() && blank(text[n])) ++n;
      if (read_encoded_word(text.substr(n), w) && charset_is_known(w.charset)) {
        i = n;  // the blanks between two encoded words are not text
        continue;
      }
    }
    // Waiting bytes go out before the plain character, which keeps the text in order.
    flush();
    after_word = false;
    out += text[i++];
  }
  flush();
  return out;
}

// header_value - the value of a From: header without its name and folding
static std::string header_value(std::string_view header) {
  const std::size_t colon = header.find(':');
  // A colon at index 4 also proves that the four characters read here exist. Another colon, such
  // as that of a group, stays for sender_of_from to handle.
  if (colon != std::string_view::npos && colon == 4 && (header[0] | 0x20) == 'f' &&
      (header[1] | 0x20) == 'r' && (header[2] | 0x20) == 'o' && (header[3] | 0x20) == 'm') {
    header.remove_prefix(colon + 1);
  }
  std::string value;
  for (const char c : header) {
    if (c != '\r' && c != '\n') value += c;
  }
  return value;
}

sender_identity sender_of_from(std::string_view header) {
  const std::string value = header_value(header);
  // Until a '<' turns up, the text may be a name or an address, so it is gathered as both: phrase
  // without quote marks for a name, bare with them for an address.
  std::string phrase, bare, angle, comment;
  bool in_angle = false, got_angle = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      std::string quoted;
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        quoted += value[i];
      }
      (in_angle ? angle : phrase) += quoted;
      if (!in_angle) bare += "\"" + quoted + "\"";
      continue;
    }
    if (c == '(' && !in_angle) {
      std::string text;
      int depth = 1;
      // Nested parentheses stay in the text: "(a (b) c)" gives "a (b) c". The break leaves i on
      // the closing one, which the outer loop steps over.
      for (++i; i < value.size() && depth > 0; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          text += value[++i];
          continue;
        }
        if (value[i] == '(') ++depth;
        if (value[i] == ')' && --depth == 0) break;
        text += value[i];
      }
      if (comment.empty()) comment = text;
      continue;
    }
    if (in_angle) {
      if (c == '>') break;  // the first mailbox is complete
      angle += c;
      continue;
    }
    if (c == '<') {
      in_angle = got_angle = true;
    } else if (c == ':') {
      phrase.clear();  // a group's name
      bare.clear();
      comment.clear();
    } else if (c == ',' || c == ';') {
      // Leading separators are passed over; one after some bare text ends the first mailbox.
      if (!trimmed(bare).empty()) break;
    } else {
      phrase += c;
      bare += c;
    }
  }
  sender_identity id;
  if (got_angle) {
    std::string_view address = trimmed(angle);
    const std::size_t route = address.rfind(':');  // an old source route before it
    if (route != std::string_view::npos) address.remove_prefix(route + 1);
    id.address.assign(trimmed(address));
  } else {
    // Without angle brackets the bare text is the address, and blanks left around a removed
    // comment must not stay in it.
    for (const char c : bare) {
      if (!blank(c)) id.address += c;
    }
  }
  // Blanks are collapsed before decoding, so spaces that were encoded inside a word are kept as
  // sent. A comment serves as the name only when there were no angle brackets.
  std::string name = decode_encoded_words(blanks_collapsed(got_angle ? phrase : comment));
  if (!is_utf8(name)) {
    to_utf8 lenient("us-ascii");  // keeps UTF-8, reads other 8-bit bytes as windows-1252
    std::string converted;
    lenient.convert(name, converted);
    lenient.finish(converted);
    name = std::move(converted);
  }
  id.display_name = std::move(name);
  return id;
}

}  // namespace trailmarker
