// milter/header_edits.h - the top-level header block as the mail server
// holds it, and the edits that turn it into the filter's.
//
// The mail server hands a milter each header as a name and a value; the
// value keeps its folding (a line feed, bare or after a carriage return,
// before each continuation line) and, when the server agreed to send it,
// the blank after the colon.  The filter reads and writes the block as
// "name:value" lines.  A change or a removal names a header by its name
// and its index among the headers of that name (names compared without
// regard to case), counted from 1 (the server's own counting); an addition
// goes after the others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trailmarker {

struct header_field {
  std::string name;
  std::string value;  // bare LF line ends; the leading blank only where the server sends it
};

enum class edit_kind : int { change, remove, add };

struct header_edit {
  edit_kind kind;
  std::string name;
  int index = 0;      // change and remove: among the headers of this name, from 1
  std::string value;  // change and add
};

// header_value - a value as the server gave it, with CR LF turned into LF
std::string header_value(std::string_view value);

// header_line - "name:value\n", with a blank after the colon unless the
// value brings its own (with_leading_space) or is empty
std::string header_line(const header_field& field, bool with_leading_space);

// parse_header_block - the fields of a header block (without its empty
// line), values as the server would give them; false when a line is neither
// a field nor a continuation of one
bool parse_header_block(std::string_view block, bool with_leading_space,
                        std::vector<header_field>& fields);

// header_edits - what turns `before` into `after`, field for field, in the
// order given: removals (from the last back), then changes of value in
// place, then additions at the end.  Only additions at the end are used, as
// servers differ in how they count positions (one counts a trace header of
// its own that it never shows the milter).  The fields kept are as many of
// `after`'s first ones as `before` has in that order by exact name (the case
// too); every other old field is removed, and the rest of `after` added.
std::vector<header_edit> header_edits(const std::vector<header_field>& before,
                                      const std::vector<header_field>& after);

// header_value_fits - whether a value can be spooled as one field: each line
// end in it begins a continuation line, and it does not end with one
bool header_value_fits(std::string_view value);

// header_name_fits - whether a name is printable ASCII without a colon
bool header_name_fits(std::string_view name);

// names_equal - header names compare without regard to ASCII case
bool names_equal(std::string_view a, std::string_view b);

}  // namespace trailmarker
