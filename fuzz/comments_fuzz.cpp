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
#include <memory>
#include <string>

#include "fuzz/target_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  const auto r = std::make_unique<run_state>();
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
  r->type_header_body = value;
  r->transfer_header_body = value;
  r->disposition_header_body = value;
  char* boundary = nullptr;
  const bool multipart = r->is_multipart(&boundary);
  if (multipart != r->is_multipart(nullptr)) fail("is_multipart answers differ");
  if (multipart && (boundary == nullptr || std::strncmp(boundary, "--", 2) != 0))
    fail("boundary text does not begin with two hyphens");
  std::free(boundary);
  (void)r->is_signed();
  (void)r->is_alternative();
  (void)r->is_mixed();
  (void)r->is_html();
  (void)r->is_plain();
  (void)r->is_signature();
  (void)r->is_attachment();
  r->set_decoding_type();
  r->type_header_body = r->transfer_header_body = r->disposition_header_body = nullptr;
  return 0;
}
