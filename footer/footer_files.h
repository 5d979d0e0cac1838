// footer/footer_files.h - the footers named in the options.
//
// Each footer is read whole before any message, converted into UTF-8 from
// the charset named for it, if any; its CR LF and lone CR line ends are
// read as LF and a leading byte order mark is dropped; one final LF is dropped,
// and in smart mode the plain and HTML footers are wrapped in the marker
// strings unless the file places them itself.  The texts stay unchanged for
// as long as the filter that loaded them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trailmarker {

// loaded_footer - a footer's text, and the count of bytes of the file that
// were not text in its charset (each became U+FFFD)
struct loaded_footer {
  std::string text;
  std::size_t replaced = 0;
};

// require_footer_charset - end the run with 64, the line naming charset,
// unless iconv converts charset to UTF-8 (null: nothing to check)
void require_footer_charset(const char* charset);

// load_footer - read file, with the markers when both are given; with
// charset (null: the file is UTF-8, or is taken byte for byte) the file is
// first converted from it.  A failure ends the loading (66 when it cannot
// be opened, 64 when iconv does not know charset)
loaded_footer load_footer(const char* file, const char* prefix, const char* suffix,
                          const char* charset = nullptr);

// as_fixed_lines - footer as fixed lines of format=flowed text: trailing
// blanks removed (not the "-- " separator's), and a line that begins with a
// space, ">" or "From " stuffed with a space, so that a reader shows each
// line as it is in the file
std::string as_fixed_lines(std::string_view footer);

}  // namespace trailmarker
