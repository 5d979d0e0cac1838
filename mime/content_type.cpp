// mime/content_type.cpp - content-type predicates and the boundary parameter.
#include <cstring>
#include <string>
#include <string_view>

#include "mime/header_block.h"

namespace trailmarker {

bool case_insensitively_heads(const char* head, const char* buffer) {
  for (; *head != '\0'; ++head, ++buffer) {
    const int h = static_cast<unsigned char>(*head), b = static_cast<unsigned char>(*buffer);
    if (b == 0) return false;
    if (!(h == b || (h >= 'A' && h <= 'Z' && b == h + 32) || (b >= 'A' && b <= 'Z' && h == b + 32)))
      return false;
  }
  return true;
}

bool header_block::type_heads(const char* literal) const {
  return type_.body != nullptr && case_insensitively_heads(literal, type_.body);
}

// ends_token - the characters that end an unquoted boundary value
static bool ends_token(char c) { return c != '.' && (delimiting(c, true) || c == '\0'); }

bool multipart_boundary(const char* type_body, std::string* boundary, const reporter& log) {
  if (boundary != nullptr) boundary->clear();
  if (type_body == nullptr || !case_insensitively_heads("multipart/", type_body)) return false;
  const char* p = type_body + std::strlen("multipart/");
  for (;;) {
    p = std::strchr(p, ';');
    if (p == nullptr) {
      log.warning(msg::no_boundary_given);
      return false;
    }
    ++p;
    if (case_insensitively_heads("boundary=", p)) break;
  }
  const char* value = p + std::strlen("boundary=");
  const char* end;
  std::size_t length = 0;
  const bool quoted = *value == '"';
  if (quoted) {
    end = value + 1;
    while (*end != '"') {
      if (*end == '\0' || (*end == '\\' && end[1] == '\0')) {
        log.warning(msg::boundary_syntax);
        return false;
      }
      end += *end == '\\' ? 2 : 1;
      ++length;
    }
  } else {
    end = value;
    while (!ends_token(*end)) ++end;
    length = static_cast<std::size_t>(end - value);
  }
  if (boundary == nullptr) return true;
  std::string b = "--";
  b.reserve(length + 2);
  if (quoted) {
    for (const char* r = value + 1; *r != '"'; ++r) {
      if (*r == '\\') ++r;
      b += *r;
    }
  } else {
    b.append(value, length);
  }
  *boundary = std::move(b);
  return true;
}

bool header_block::is_multipart(std::string* boundary) const {
  return multipart_boundary(type_.body, boundary, log_);
}

bool header_block::is_signed() const { return type_heads("multipart/signed"); }

bool header_block::is_alternative() const { return type_heads("multipart/alternative"); }

bool header_block::is_mixed() const { return type_heads("multipart/mixed"); }

bool header_block::is_html() const { return type_heads("text/html"); }

bool header_block::is_plain() const { return type_.body == nullptr || type_heads("text/plain"); }

// Signatures are removed because the changes break them; the standard S/MIME
// type is recognised beside the older x- form.
bool header_block::is_signature() const {
  return type_heads("application/x-pkcs7-signature") || type_heads("application/pgp-signature") ||
         type_heads("application/pkcs7-signature");
}

bool header_block::is_attachment() const {
  return disposition_.body != nullptr && case_insensitively_heads("attachment", disposition_.body);
}

bool header_block::is_encrypted() const { return type_heads("multipart/encrypted"); }

bool header_block::is_opaque_smime() const {
  if (!type_heads("application/pkcs7-mime") && !type_heads("application/x-pkcs7-mime")) {
    return false;
  }
  const std::string kind = type_param("smime-type");
  const auto is = [&kind](std::string_view word) {
    return kind.size() == word.size() && case_insensitively_heads(word.data(), kind.c_str());
  };
  return kind.empty() || is("signed-data") || is("enveloped-data") || is("authenveloped-data");
}

std::string param_value(const char* body, std::string_view name) {
  if (body == nullptr) return {};
  const std::string head = std::string(name) + "=";
  bool quoted = false;
  for (const char* p = body; *p != '\0'; ++p) {
    if (quoted) {
      if (*p == '\\' && p[1] != '\0') {
        ++p;
      } else if (*p == '"') {
        quoted = false;
      }
      continue;
    }
    if (*p == '"') quoted = true;
    if (*p != ';' || !case_insensitively_heads(head.c_str(), p + 1)) continue;
    const char* value = p + 1 + head.size();
    std::string v;
    if (*value == '"') {
      for (const char* r = value + 1; *r != '"' && *r != '\0'; ++r) {
        if (*r == '\\' && r[1] != '\0') ++r;
        v += *r;
      }
    } else {
      // A CR of a line end that came as CR LF may stand at the end.
      for (const char* r = value; !ends_token(*r) && *r != '\r' && *r != '\n'; ++r) v += *r;
    }
    return v;
  }
  return {};
}

std::string header_block::type_param(std::string_view name) const {
  return param_value(type_.body, name);
}

// A name given in pieces or in a charset of its own (name*0=, name*=) names
// a file all the same.
static bool has_param(const char* body, std::string_view name) {
  const std::string n(name);
  return !param_value(body, n).empty() || !param_value(body, n + "*").empty() ||
         !param_value(body, n + "*0").empty() || !param_value(body, n + "*0*").empty();
}

bool names_a_file(const char* type_body, const char* disposition_body) {
  return has_param(disposition_body, "filename") || has_param(type_body, "name");
}

bool header_block::is_file() const {
  return is_attachment() || names_a_file(type_.body, disposition_.body);
}

bool header_block::is_report() const { return type_heads("multipart/report"); }

bool header_block::is_digest() const { return type_heads("multipart/digest"); }

// The raw header is walked as written: quoted strings and comments are
// stepped over whole, and so are folding and blanks between the parts of a
// parameter.
namespace {
struct header_scan {
  std::string_view h;
  std::size_t i = 0;

  bool at_end() const { return i >= h.size(); }

  char c() const { return h[i]; }

  // skip_quoted - past the quoted string or the (nested) comment opened at
  // i; a backslash quotes the character after it
  void skip_quoted() {
    const bool string = c() == '"';
    int depth = 0;  // a string is open at 1, a comment at each level
    do {
      if (c() == '\\') {
        i += 2;
        continue;
      }
      if (string) {
        depth = depth == 0 || c() != '"' ? 1 : 0;
      } else {
        depth += c() == '(' ? 1 : (c() == ')' ? -1 : 0);
      }
      ++i;
    } while (!at_end() && depth > 0);
    if (i > h.size()) i = h.size();
  }

  // skip_space - past blanks, line breaks and comments
  void skip_space() {
    while (!at_end()) {
      if (c() == ' ' || c() == '\t' || c() == '\r' || c() == '\n') {
        ++i;
      } else if (c() == '(') {
        skip_quoted();
      } else {
        return;
      }
    }
  }

  // heads - h continues at i with word, ASCII letters in any case
  bool heads(std::string_view word) const {
    if (h.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char a = h[i + k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (a != word[k]) return false;
    }
    return true;
  }
};
}  // namespace

std::string with_charset(std::string_view header, std::string_view charset) {
  std::string out;
  header_scan s{header};
  const auto colon = header.find(':');
  s.i = colon == std::string_view::npos ? header.size() : colon + 1;
  std::size_t copied = 0;  // header[0, copied) is in out
  bool found = false;
  while (!s.at_end()) {
    if (s.c() == '"' || s.c() == '(') {
      s.skip_quoted();
      continue;
    }
    if (s.c() != ';') {
      ++s.i;
      continue;
    }
    ++s.i;
    s.skip_space();
    if (!s.heads("charset")) continue;
    s.i += std::strlen("charset");
    s.skip_space();
    if (s.at_end() || s.c() != '=') continue;
    ++s.i;
    s.skip_space();
    const std::size_t value = s.i;
    if (!s.at_end() && s.c() == '"') {
      s.skip_quoted();
    } else {
      while (!s.at_end() && s.c() != ';' && s.c() != '(' && s.c() != ' ' && s.c() != '\t' &&
             s.c() != '\r' && s.c() != '\n') {
        ++s.i;
      }
    }
    out.append(header.substr(copied, value - copied));
    out.append(charset);
    copied = s.i;
    found = true;
  }
  if (found) {
    out.append(header.substr(copied));
    return out;
  }
  // Added after the value's last character, before the line end and any
  // blanks that follow it.
  std::size_t end = header.size();
  while (end > 0 && (header[end - 1] == ' ' || header[end - 1] == '\t' || header[end - 1] == '\r' ||
                     header[end - 1] == '\n')) {
    --end;
  }
  out.assign(header.substr(0, end));
  out += header.substr(0, end).ends_with(';') ? " charset=" : "; charset=";
  out.append(charset);
  out.append(header.substr(end));
  return out;
}

encoding_t header_block::transfer_encoding() const {
  const char* t = transfer_.body;
  if (t == nullptr) return encoding_t::unencoded;
  if (case_insensitively_heads("quoted-printable", t)) return encoding_t::quoted_printable;
  if (case_insensitively_heads("base64", t)) return encoding_t::base64;
  if (case_insensitively_heads("7bit", t) || case_insensitively_heads("8bit", t) ||
      case_insensitively_heads("binary", t)) {
    return encoding_t::unencoded;
  }
  log_.warning(msg::unrecognised_transfer_encoding);
  return encoding_t::unencoded;
}

}  // namespace trailmarker
