// mime/content_type.cpp - content-type predicates and the boundary parameter.
#include <cstring>

#include "mime/mime_reader.h"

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

bool mime_reader::type_heads(const char* literal) const {
  return type_header_body != nullptr && case_insensitively_heads(literal, type_header_body);
}

// ends_token - the characters that end an unquoted boundary value
static bool ends_token(char c) { return c != '.' && (delimiting(c, true) || c == '\0'); }

bool mime_reader::is_multipart(char** boundary) {
  if (boundary != nullptr) *boundary = nullptr;
  if (!type_heads("multipart/")) return false;
  const char* p = type_header_body + std::strlen("multipart/");
  for (;;) {
    p = std::strchr(p, ';');
    if (p == nullptr) {
      warning(msg::no_boundary_given);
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
        warning(msg::boundary_syntax);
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
  char* b = static_cast<char*>(alloc_or_exit(length + 5));
  b[0] = b[1] = '-';
  char* w = b + 2;
  if (quoted) {
    for (const char* r = value + 1; *r != '"'; ++r) {
      if (*r == '\\') ++r;
      *w++ = *r;
    }
  } else {
    std::memcpy(w, value, length);
    w += length;
  }
  *w = '\0';
  *boundary = b;
  return true;
}

bool mime_reader::is_signed() const { return type_heads("multipart/signed"); }

bool mime_reader::is_alternative() const { return type_heads("multipart/alternative"); }

bool mime_reader::is_mixed() const { return type_heads("multipart/mixed"); }

bool mime_reader::is_html() const { return type_heads("text/html"); }

bool mime_reader::is_plain() const {
  return type_header_body == nullptr || type_heads("text/plain");
}

// Signatures are removed because the changes break them; the standard S/MIME
// type is recognised beside the older x- form.
bool mime_reader::is_signature() const {
  return type_heads("application/x-pkcs7-signature") || type_heads("application/pgp-signature") ||
         type_heads("application/pkcs7-signature");
}

bool mime_reader::is_attachment() const {
  return disposition_header_body != nullptr &&
         case_insensitively_heads("attachment", disposition_header_body);
}

void mime_reader::set_decoding_type() {
  const char* t = transfer_header_body;
  if (t == nullptr) {
    decoding = encoding_t::unencoded;
  } else if (case_insensitively_heads("quoted-printable", t)) {
    decoding = encoding_t::quoted_printable;
  } else if (case_insensitively_heads("base64", t)) {
    decoding = encoding_t::base64;
  } else if (case_insensitively_heads("7bit", t) || case_insensitively_heads("8bit", t) ||
             case_insensitively_heads("binary", t)) {
    decoding = encoding_t::unencoded;
  } else {
    decoding = encoding_t::unencoded;
    warning(msg::unrecognised_transfer_encoding);
  }
}

}  // namespace trailmarker
