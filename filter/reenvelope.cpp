// filter/reenvelope.cpp - rewriting the structure around the message.
#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/message_walk.h"

namespace trailmarker {

static constexpr const char* mixed_header_start = "Content-Type: multipart/mixed;\r\n boundary=\"";

void message_walk::putstr_or_exit(const char* s) {
  resort_to_errno(putstr(s) == EOF, msg::error_echoing_string, EX_IOERR);
}

void message_walk::change_to_mixed() {
  char* boundary = nullptr;
  if (!is_multipart(&boundary)) {
    warning(msg::changing_non_multipart);
    return;
  }
  const char* value = boundary + 2;
  std::size_t length = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      warning(msg::boundary_with_newline);
      std::free(boundary);
      return;
    }
    length += (*p == '\\' || *p == '"') ? 2 : 1;
  }
  // The fixed start, the escaped value, the closing quote, CR LF and NUL
  const std::size_t fixed = std::strlen(mixed_header_start) + 4;
  char* header = static_cast<char*>(alloc_or_exit(fixed + length));
  char* w = header;
  for (const char* p = mixed_header_start; *p != '\0'; ++p) *w++ = *p;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') *w++ = '\\';
    *w++ = *p;
  }
  *w++ = '"';
  *w++ = '\r';
  *w++ = '\n';
  *w = '\0';
  std::free(boundary);
  std::free(saved_mime_headers[type_header_index]);
  saved_mime_headers[type_header_index] = header;
  saved_mime_header_lengths[type_header_index] = static_cast<std::size_t>(w - header);
  add_replacement(mime_header_starts[type_header_index], mime_header_ends[type_header_index],
                  header);
}

// The letters come from splitmix64: four bits a letter, a fresh word each
// boundary.
void message_walk::generate_boundary(char** boundary) {
  const std::size_t n = std::strlen(generated_boundary_template);
  char* b = static_cast<char*>(alloc_or_exit(n + 1));
  std::memcpy(b, generated_boundary_template, n + 1);
  random_state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = random_state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  for (int i = 0; i < generated_random_count; ++i) {
    b[generated_random_from + i] = static_cast<char>('A' + ((z >> (4 * i)) & 15));
  }
  *boundary = b;
}

void message_walk::output_mime_mixed_headers(const char* boundary) {
  start_own_line();
  putstr_or_exit("MIME-Version: 1.0\r\n");
  putstr_or_exit(mixed_header_start);
  putstr_or_exit(boundary + 2);
  putstr_or_exit("\"\r\n\r\n\r\n");
}

void message_walk::output_mime_footer(const char* boundary) {
  output_boundary(boundary);
  putstr_or_exit(html_mime_footer ? "Content-Type: text/html; charset=UTF-8\r\n"
                                  : "Content-Type: text/plain; charset=UTF-8\r\n");
  putstr_or_exit("Content-Transfer-Encoding: quoted-printable\r\n");
  encoding = encoding_t::quoted_printable;
  putstr_or_exit("\r\n");
  encode_footer(mime_footer);
  encodechar('\r');
  encodechar('\n');
  finish_encoding();
  putstr_or_exit("\r\n");
}

}  // namespace trailmarker
