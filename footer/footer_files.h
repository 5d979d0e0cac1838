// footer/footer_files.h - the footers named in the options.
//
// Each footer is read whole before any message; one final LF is dropped,
// and in smart mode the plain and HTML footers are wrapped in the marker
// strings unless the file places them itself.  The texts stay unchanged for
// as long as the filter that loaded them.
#pragma once

namespace trailmarker {

// load_footer - read file into a new buffer (*footer_buffer, to be freed
// with free) and point *footer at its text, with the markers when both are
// given; a failure ends the loading (66 when it cannot be opened)
void load_footer(char** footer, char** footer_buffer, const char* file, const char* prefix,
                 const char* suffix);

}  // namespace trailmarker
