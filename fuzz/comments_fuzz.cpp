// fuzz/comments_fuzz.cpp - cleaning a header value of folding and comments,
// and what the content-type tests make of the cleaned value.
//
// The input is one whole header as buffered (name, colon, value, inner CR LF
// pairs), cut at its first NUL as the cleaning sees it.  Checked besides
// memory safety: the cleaned value lies inside the header, is no longer than
// the raw value, and cleaning it once more changes
// nothing when it holds no quoting, comment, backspace or CR characters.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/target_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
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

  // The value as each of the three headers the walk looks at, read as a
  // header block: cleaned so, each comes to what was cleaned above.
  const std::size_t colon = header.find(':');
  const std::string raw = colon == std::string::npos ? std::string() : header.substr(colon + 1);
  const auto r =
      std::make_unique<run_state>("Content-Type:" + raw + "\r\nContent-Transfer-Encoding:" + raw +
                                  "\r\nContent-Disposition:" + raw + "\r\n\r\n");
  header_block& h = r->walk().headers();
  h.read_and_save_mime_headers();
  std::string boundary;
  const bool multipart = h.is_multipart(&boundary);
  if (multipart != h.is_multipart(nullptr)) fail("is_multipart answers differ");
  if (multipart && boundary.rfind("--", 0) != 0)
    fail("boundary text does not begin with two hyphens");
  (void)h.is_signed();
  (void)h.is_alternative();
  (void)h.is_mixed();
  (void)h.is_html();
  (void)h.is_plain();
  (void)h.is_signature();
  (void)h.is_attachment();
  (void)h.transfer_encoding();
  return 0;
}
