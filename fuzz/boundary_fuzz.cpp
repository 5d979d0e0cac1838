// fuzz/boundary_fuzz.cpp - the boundary parameter of a multipart content
// type, from the raw header to the rewritten multipart/mixed header.
//
// The input is the rest of a header that begins "Content-Type: multipart/",
// cut at its first NUL.  The header, ended by an empty line, is read as a
// section's header block is, its boundary taken, and the header rewritten
// as a signed section's is.  Checked besides memory safety: the rewritten
// header has its fixed form, and reading it again yields the same boundary
// (for boundaries without a backspace, which a quoted string takes as an
// erasure).
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/target_support.h"

namespace trailmarker::fuzz {

// boundary_of - the boundary text that header (whole Content-Type header
// lines) yields read as a header block, or an empty string when it yields none
static std::string boundary_of(const std::string& header) {
  const auto r = std::make_unique<run_state>(header + "\r\n");
  r->walk().headers().read_and_save_mime_headers();
  std::string boundary;
  r->walk().headers().is_multipart(&boundary);
  return boundary;
}

}  // namespace trailmarker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trailmarker;
  using namespace trailmarker::fuzz;
  std::string rest(reinterpret_cast<const char*>(data), size);
  rest.resize(std::strlen(rest.c_str()));
  const std::string header = "Content-Type: multipart/" + rest + "\r\n";

  const auto run = std::make_unique<run_state>(header + "\r\n");
  message_walk& w = run->walk();
  header_block& h = w.headers();
  h.read_and_save_mime_headers();
  std::string boundary;
  if (h.is_multipart(&boundary) != h.is_multipart(nullptr)) fail("is_multipart answers differ");
  const std::string original = boundary;
  if (!original.empty() && original.rfind("--", 0) != 0) fail("boundary text without its hyphens");

  // The signed section's rewrite of the type header read.
  const int before = w.buffer().replacements();
  w.change_to_mixed();
  const bool changed = w.buffer().replacements() == before + 1;
  const std::string rewritten = h.has_type() ? std::string(h.saved_header(h.type_index())) : "";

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
