// fuzz/comments_fuzz.cpp - cleaning a header value of folding and comments,
// and what the content-type tests make of the cleaned value.
//
// The input is one whole header as buffered (name, colon, value, inner CR LF
// pairs), cut at its first NUL as the cleaning sees it.  Checked besides
// memory safety: the cleaned value lies inside the header, is no longer than
// the raw value, and cleaning it once more changes
// nothing when it holds no quoting, comment, backspace or CR characters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/decoder.h"
#include "fuzz/target_support.h"
#include "mime/content_type.h"
#include "mime/header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  start_run();
  std::string header(reinterpret_cast<const char*>(data), size);
  header.resize(std::strlen(header.c_str()));
  std::string copy = header;
  char* start = copy.data();
  char* value = remove_comments(start, true);
  if (value < start || value > start + header.size()) fail("value outside the header");
  const std::size_t cleaned = std::strlen(value);
  if (value + cleaned > start + header.size()) fail("value runs past the header");
  if (std::strpbrk(value, "\"[\\()\b\r") == nullptr) {
    std::string again = std::string("X:") + value;
    if (std::strcmp(remove_comments(again.data(), true), value) != 0)
      fail("cleaning twice changes a plain value");
  }

  // The cleaned value as each of the three headers the walk looks at.
  type_header_body = value;
  transfer_header_body = value;
  disposition_header_body = value;
  char* boundary = nullptr;
  const bool multipart = is_multipart(&boundary);
  if (multipart != is_multipart(nullptr)) fail("is_multipart answers differ");
  if (multipart && (boundary == nullptr || std::strncmp(boundary, "--", 2) != 0))
    fail("boundary text does not begin with two hyphens");
  std::free(boundary);
  (void)is_signed();
  (void)is_alternative();
  (void)is_mixed();
  (void)is_html();
  (void)is_plain();
  (void)is_signature();
  (void)is_attachment();
  set_decoding_type();
  type_header_body = transfer_header_body = disposition_header_body = nullptr;
  return 0;
}
