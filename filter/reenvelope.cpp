// filter/reenvelope.cpp - rewriting the structure around the message.
#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/message_walk.h"

namespace trailmarker {

// Builds the multipart/mixed structure that puts a footer part beside a message, and starts the
// walk. A section that needs an envelope goes through open_envelope, then its body is echoed by
// the caller, then close_envelope adds the footer part and the final delimiter. Both ends must use
// the same boundary string, so open_envelope returns it. A signed multipart is instead relabelled
// in place by change_to_mixed, keeping its own boundary.
static constexpr const char* mixed_header_start = "Content-Type: multipart/mixed;\r\n boundary=\"";

// fresh_seed - a seed of the system's random bytes; failing that, of the
// clock, the process and the run's own address
static std::uint64_t fresh_seed(const void* run) {
  std::uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail rather than wait when the random pool is not ready; an error
  // or a short read falls through to the clock.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  const auto now =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(run);
}

// Input is read through preview_, which later answers whether more text follows a section. A seed
// of 0 counts as none given; any other makes the boundaries repeatable.
message_walk::message_walk(byte_source& in, byte_sink& out, log_t& log, const walk_footers& footers,
                           const run_options& options)
    : log_(&log),
      preview_(in),
      in_(preview_),
      out_(out),
      buf_(in_, out_, enc_, dec_, log_,
           options.temporary_directory != nullptr ? options.temporary_directory : ""),
      footers_(footers),
      text_(buf_, out_, enc_, dec_, headers_, log_, footers.smart, footers.place),
      random_state_(options.seed != 0 ? options.seed : fresh_seed(this)),
      report_(options.report),
      sender_(options.sender) {}

void message_walk::run() {
  // The top section has no parent to report to, hence null, and it alone may be re-enveloped.
  process_section(true, true, nullptr);
  out_.flush_output_or_exit();
  buf_.remove_disk_buffer();
}

void message_walk::putstr_or_exit(const char* s) {
  resort_to_errno(out_.putstr(s) == EOF, msg::error_echoing_string, EX_IOERR);
}

void message_walk::change_to_mixed() {
  std::string boundary;
  if (!headers_.is_multipart(&boundary)) {
    log_.warning(msg::changing_non_multipart);
    return;
  }
  std::string header = mixed_header_start;
  // Skips the two dashes that begin a delimiter line but are no part of the boundary parameter.
  for (const char* p = boundary.c_str() + 2; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      log_.warning(msg::boundary_with_newline);
      return;
    }
    // Inside a quoted string these two need a backslash: a"b is written a\"b.
    if (*p == '\\' || *p == '"') header += '\\';
    header += *p;
  }
  header += "\"\r\n";
  headers_.replace_saved_header(headers_.type_index(), header);
}

// The letters come from splitmix64: four bits a letter, a fresh word each
// boundary.
std::string message_walk::generate_boundary() {
  std::string b = generated_boundary_template;
  random_state_ += 0x9E3779B97F4A7C15u;
  std::uint64_t z = random_state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  for (int i = 0; i < generated_random_count; ++i) {
    // Letter i takes bits 4i to 4i+3, giving A (0) to P (15). One 64-bit word serves 16 letters at
    // most.
    b[static_cast<std::size_t>(generated_random_from + i)] =
        static_cast<char>('A' + ((z >> (4 * i)) & 15));
  }
  return b;
}

void message_walk::output_mime_mixed_headers(const std::string& boundary) {
  out_.start_own_line();
  putstr_or_exit("MIME-Version: 1.0\r\n");
  putstr_or_exit(mixed_header_start);
  putstr_or_exit(boundary.c_str() + 2);
  putstr_or_exit("\"\r\n\r\n\r\n");
}

std::string message_walk::open_envelope() {
  std::string boundary = generate_boundary();
  output_mime_mixed_headers(boundary);
  output_boundary(out_, boundary);
  // The section's own MIME headers move into the first inner part, so the caller must not free
  // them before this.
  headers_.output_saved_mime_headers();
  out_.start_own_line();  // a block cut off by the end of input still ends in an empty line
  return boundary;
}

void message_walk::close_envelope(const std::string& boundary) {
  output_mime_footer(boundary);
  output_final_boundary(out_, boundary);
}

const char* message_walk::section_footer() const {
  if (footers_.mime != nullptr) return footers_.mime;
  return footers_.plain != nullptr ? footers_.plain : footers_.html;
}

void message_walk::output_mime_footer(const std::string& boundary) {
  // Must follow the same precedence as section_footer, or the label would not match the text.
  const bool html = footers_.mime != nullptr ? footers_.html_mime : footers_.plain == nullptr;
  output_boundary(out_, boundary);
  putstr_or_exit(html ? "Content-Type: text/html; charset=UTF-8\r\n"
                      : "Content-Type: text/plain; charset=UTF-8\r\n");
  putstr_or_exit("Content-Transfer-Encoding: quoted-printable\r\n");
  enc_.set_encoding(encoding_t::quoted_printable);
  putstr_or_exit("\r\n");
  text_.encode_footer(section_footer());
  enc_.encodechar('\r');
  enc_.encodechar('\n');
  // Ends the encoded text before the raw line end below bypasses the encoder.
  enc_.finish_encoding();
  putstr_or_exit("\r\n");
}

}  // namespace trailmarker
