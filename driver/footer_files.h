// driver/footer_files.h - the footers named on the command line.
//
// Each footer is read whole at start-up, before any input; one final LF is
// dropped, and in smart mode the plain and HTML footers are wrapped in the
// marker strings unless the file places them itself.  The texts stay
// unchanged for the rest of the run.
#pragma once

namespace trailmarker {

inline constexpr const char* plain_prefix = "------~----------";
inline constexpr const char* plain_suffix = "------~~---------";
inline constexpr const char* html_prefix = "------~----------";
inline constexpr const char* html_suffix = "------~~---------";

extern char* plain_footer;  // null when no such footer was given
extern char* html_footer;
extern char* mime_footer;
extern char* plain_footer_buffer;  // the allocations that hold them
extern char* html_footer_buffer;
extern char* mime_footer_buffer;

// load_footer - read file into a new buffer, with the markers when both are
// given; every failure ends the process (66 when it cannot be opened)
void load_footer(char** footer, char** footer_buffer, const char* file, const char* prefix,
                 const char* suffix);

// free_footers - release the three buffers
void free_footers();

}  // namespace trailmarker
