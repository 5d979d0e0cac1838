// codec/gconv_list.h - glibc's own list of the charsets iconv converts.
//
// iconv_open says "unknown" (EINVAL) both for a charset it has never heard
// of and for one whose module it could not load, as when memory runs
// short; only its list tells the two apart.  The list is the gconv-modules
// file and the gconv-modules.d/*.conf files in the directories of
// GCONV_PATH and in glibc's own directory (found when the program was
// configured).  Reading it allocates nothing but the paths: it runs where
// memory has just run out.
#pragma once

#include <string_view>

namespace trailmarker {

// gconv_lists - glibc's list names charset (as an alias or a module's
// charset, compared as iconv_open compares them) and a module that
// converts into it (into: true) or out of it is in place; false when no
// list is found
bool gconv_lists(std::string_view charset, bool into);

}  // namespace trailmarker
