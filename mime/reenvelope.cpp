// mime/reenvelope.cpp - rewriting the structure around the message.
#include "mime/reenvelope.h"

#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffer/marked_output.h"
#include "codec/encoder.h"
#include "driver/char_io.h"
#include "driver/command_line.h"
#include "driver/diagnostics.h"
#include "driver/footer_files.h"
#include "footer/text_section.h"
#include "mime/boundaries.h"
#include "mime/content_type.h"
#include "mime/header_block.h"

namespace trailmarker {

// Produces the text that turns a section into multipart/mixed: a replaced Content-Type, the
// headers of a new envelope, and the MIME footer section. Boundary texts keep their leading "--",
// as in a delimiter line, so the value for a header starts at boundary + 2.
static constexpr const char* mixed_header_start = "Content-Type: multipart/mixed;\r\n boundary=\"";

static void putstr_or_exit(const char* s) {
  resort_to_errno(putstr(s) == EOF, msg::error_echoing_string, EX_IOERR);
}

void change_to_mixed() {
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
    // A backslash or quote takes two bytes inside the quoted value, so this count must agree with
    // the copy loop below: a"b counts 4.
    length += (*p == '\\' || *p == '"') ? 2 : 1;
  }
  // The fixed text needs 47 bytes: 43 for mixed_header_start, then a quote, CR, LF and NUL.
  char* header = static_cast<char*>(alloc_or_exit(length + 50));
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
  // walk_section echoes the block before it frees the saved headers, so header is still allocated
  // at that point.
  add_replacement(mime_header_starts[type_header_index], mime_header_ends[type_header_index],
                  header);
}

void generate_boundary(char** boundary) {
  // The template has 40 characters, so 42 bytes hold it with its NUL.
  char* b = static_cast<char*>(alloc_or_exit(42));
  std::strcpy(b, generated_boundary_template);
  for (int i = 0; i < generated_random_count; ++i) {
    b[generated_random_from + i] = static_cast<char>('A' + random() % 16);
  }
  *boundary = b;
}

void output_mime_mixed_headers(const char* boundary) {
  start_own_line();
  putstr_or_exit("MIME-Version: 1.0\r\n");
  putstr_or_exit(mixed_header_start);
  putstr_or_exit(boundary + 2);
  putstr_or_exit("\"\r\n\r\n\r\n");
}

void output_mime_footer(const char* boundary) {
  output_boundary(boundary);
  putstr_or_exit(html_mime_footer ? "Content-Type: text/html; charset=UTF-8\r\n"
                                  : "Content-Type: text/plain; charset=UTF-8\r\n");
  putstr_or_exit("Content-Transfer-Encoding: quoted-printable\r\n");
  encoding = encoding_t::quoted_printable;
  putstr_or_exit("\r\n");
  encode_footer(mime_footer);
  encodechar('\r');
  encodechar('\n');
  // Must follow the last encodechar and precede the line end below, which putstr writes unencoded.
  finish_encoding();
  putstr_or_exit("\r\n");
}

}  // namespace trailmarker
