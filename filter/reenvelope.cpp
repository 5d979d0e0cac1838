// filter/reenvelope.cpp - rewriting the structure around the message.
#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
  const std::unique_ptr<char, void (*)(void*)> owned(boundary, std::free);
  std::string header = mixed_header_start;
  for (const char* p = boundary + 2; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      warning(msg::boundary_with_newline);
      return;
    }
    if (*p == '\\' || *p == '"') header += '\\';
    header += *p;
  }
  header += "\"\r\n";
  replace_saved_header(type_header_index, header);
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

char* message_walk::open_envelope() {
  char* generated = nullptr;
  generate_boundary(&generated);
  std::unique_ptr<char, void (*)(void*)> boundary(generated, std::free);  // held if writing fails
  output_mime_mixed_headers(generated);
  output_boundary(generated);
  output_saved_mime_headers();
  start_own_line();  // a block cut off by the end of input still ends in an empty line
  return boundary.release();
}

void message_walk::close_envelope(const char* boundary) {
  output_mime_footer(boundary);
  output_final_boundary(boundary);
}

const char* message_walk::section_footer() const {
  if (mime_footer != nullptr) return mime_footer;
  return plain_footer != nullptr ? plain_footer : html_footer;
}

void message_walk::output_mime_footer(const char* boundary) {
  const bool html = mime_footer != nullptr ? html_mime_footer : plain_footer == nullptr;
  output_boundary(boundary);
  putstr_or_exit(html ? "Content-Type: text/html; charset=UTF-8\r\n"
                      : "Content-Type: text/plain; charset=UTF-8\r\n");
  putstr_or_exit("Content-Transfer-Encoding: quoted-printable\r\n");
  encoding = encoding_t::quoted_printable;
  putstr_or_exit("\r\n");
  encode_footer(section_footer());
  encodechar('\r');
  encodechar('\n');
  finish_encoding();
  putstr_or_exit("\r\n");
}

}  // namespace trailmarker
