// mime/boundaries.cpp - delimiter lines.
#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "mime/header_block.h"

namespace trailmarker {

std::string read_boundary(stream_buffer& buf) {
  const bool buffered = !buf.all_read();
  std::size_t length = 0;
  std::string b;
  if (buffered) {
    const int line = buf.line_length(buf.read_position());
    resort_to_exit(line < 0, msg::missing_eol_at_boundary, EX_SOFTWARE);
    length = static_cast<std::size_t>(line - 2);
    b.assign(static_cast<std::size_t>(line), '\0');
    buf.copy_line(buf.read_position(), b.data());
  }
  // Transports may pad a delimiter line with blanks; the part ends at the
  // next delimiter line with or without them.
  while (length > 0 && (b[length - 1] == ' ' || b[length - 1] == '\t')) --length;
  b.resize(length);
  b.resize(std::strlen(b.c_str()));  // a NUL in the line ends the text
  if (buffered) buf.read_line();
  return b;
}

bool at_final_boundary(stream_buffer& buf, const std::string& boundary, const reporter& log) {
  if (buf.all_read()) {
    log.warning(msg::probably_unexpected_end);
    return true;
  }
  return buf.buffer_begins_with(buf.read_position(), (boundary + "--").c_str());
}

void output_boundary(output& out, const std::string& boundary) {
  out.start_own_line();
  resort_to_errno(out.putstr(boundary.c_str()) == EOF || out.putstr("\r\n") == EOF,
                  msg::error_echoing_string, EX_IOERR);
}

void output_final_boundary(output& out, const std::string& boundary) {
  out.start_own_line();
  resort_to_errno(out.putstr(boundary.c_str()) == EOF || out.putstr("--\r\n") == EOF,
                  msg::error_echoing_string, EX_IOERR);
}

}  // namespace trailmarker
