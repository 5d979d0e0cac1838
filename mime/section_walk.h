// mime/section_walk.h - the recursive walk over the message's sections.
//
// Each call handles one section: its delimiter line, header block and body,
// and for a multipart section every sub-section by calling itself.  The
// depth is bounded: a section nested deeper than max_nesting_depth is passed
// through unchanged like a header block that cannot be handled, so that a
// hostile message cannot exhaust the stack.
#pragma once

namespace trailmarker {

inline constexpr int max_nesting_depth = 100;

void process_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer);

}  // namespace trailmarker
