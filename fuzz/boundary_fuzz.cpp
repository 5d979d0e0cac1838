// fuzz/boundary_fuzz.cpp - the boundary parameter of a multipart content
// type, from the raw header to the rewritten multipart/mixed header.
//
// The input is the rest of a header that begins "Content-Type: multipart/",
// cut at its first NUL.  It is cleaned as a saved header is, its boundary
// taken, the two spare bytes of the boundary text used as the final-boundary
// test uses them, and the header rewritten as a signed section's is.
// Checked besides memory safety: the rewritten header has its fixed form,
// and reading it again yields the same boundary (for boundaries without a
// backspace, which a quoted string takes as an erasure).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/target_support.h"

namespace trailmarker::fuzz {

static char* owned_copy(const std::string& s) {
  char* p = static_cast<char*>(alloc_or_exit(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// boundary_of - the boundary text that header (a whole Content-Type
// header) yields, or an empty string when it yields none
static std::string boundary_of(const std::string& header) {
  const auto r = std::make_unique<run_state>();
  std::string copy = header;
  r->type_header_body = remove_comments(copy.data(), true);
  char* boundary = nullptr;
  std::string result;
  if (r->is_multipart(&boundary)) result = boundary;
  std::free(boundary);
  r->type_header_body = nullptr;
  return result;
}

}  // namespace trailmarker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  const auto run = std::make_unique<run_state>();
  run_state& r = *run;
  std::string rest(reinterpret_cast<const char*>(data), size);
  rest.resize(std::strlen(rest.c_str()));
  const std::string header = "Content-Type: multipart/" + rest + "\r\n";

  char* cleaned_copy = owned_copy(header);
  r.type_header = cleaned_copy;
  r.type_header_body = remove_comments(cleaned_copy, true);
  char* boundary = nullptr;
  if (r.is_multipart(&boundary) != r.is_multipart(nullptr)) fail("is_multipart answers differ");
  std::string original;
  if (boundary != nullptr) {
    if (std::strncmp(boundary, "--", 2) != 0) fail("boundary text without its hyphens");
    original = boundary;
    std::strcat(boundary, "--");  // the final-boundary test's two spare bytes
    boundary[original.size()] = '\0';
    std::free(boundary);
  }

  // The signed section's rewrite, on a table holding this one header.
  r.saved_mime_headers[0] = owned_copy(header);
  r.saved_mime_header_lengths[0] = header.size();
  r.mime_header_starts[0] = 0;
  r.mime_header_ends[0] = static_cast<int>(header.size());
  r.mime_headers_count = 1;
  r.type_header_index = 0;
  r.change_to_mixed();
  const std::string rewritten = r.saved_mime_headers[0];
  const bool changed = r.replacements_count == 1;
  r.replacements_count = 0;
  r.free_saved_mime_headers();

  if (changed) {
    static constexpr const char* start = "Content-Type: multipart/mixed;\r\n boundary=\"";
    if (rewritten.rfind(start, 0) != 0 || rewritten.size() < std::strlen(start) + 3 ||
        rewritten.compare(rewritten.size() - 3, 3, "\"\r\n") != 0)
      fail("rewritten header out of form");
    if (original.find('\b') == std::string::npos && boundary_of(rewritten) != original)
      fail("the rewritten header yields another boundary");
  } else if (!original.empty() && original.find_first_of("\r\n") == std::string::npos) {
    fail("a usable boundary was not rewritten");
  }
  return 0;
}
