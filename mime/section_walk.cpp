// mime/section_walk.cpp - deciding, section by section, what is written.
#include "mime/section_walk.h"

#include <sysexits.h>

#include <cstdio>
#include <cstdlib>

#include "buffer/marked_output.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"
#include "driver/footer_files.h"
#include "footer/tables.h"
#include "footer/text_section.h"
#include "mime/boundaries.h"
#include "mime/content_type.h"
#include "mime/header_block.h"
#include "mime/reenvelope.h"

namespace trailmarker {

// Walks the message recursively, one section at a time, and copies each section, drops it or gives
// it a footer. process_section reads the delimiter line, counts the depth and owns the boundary
// text, while walk_section reads the headers and decides. A section that a text footer cannot
// serve needs a separate MIME footer section: it comes in a new envelope if the caller allows one,
// otherwise parent_needs_footer asks the enclosing multipart to append it. The saved headers are
// shared state, so a section settles its own type before it descends.
static int nesting_depth = 0;
static bool warned_too_deep = false;

static void put_empty_line() {
  resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
}

// needs_mime_footer - whether a MIME footer section must serve this section
static bool needs_mime_footer(bool add_footer) {
  if (!add_footer || mime_footer == nullptr) return false;
  return is_alternative() || (is_multipart(nullptr) && !is_mixed()) ||
         (is_plain() && plain_footer == nullptr) || (is_html() && html_footer == nullptr);
}

// walk_section - everything after the delimiter line has been read
static void walk_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                         const char* external) {
  read_and_save_mime_headers();
  const bool too_deep = nesting_depth > max_nesting_depth;
  if (too_deep && !warned_too_deep) {
    warning(msg::nesting_too_deep);
    warned_too_deep = true;
  }
  if (mime_bad || too_deep) {
    echo_buffer();
    put_empty_line();
    free_saved_mime_headers();
    echo_to_boundary(external);
    return;
  }
  if (is_signature()) {
    skip_buffer();
    replacements_count = 0;  // the empty line's entry went with the skipped block
    skip_to_boundary(external);
    free_saved_mime_headers();
    return;
  }
  const bool unsigning = is_signed();
  // The type is rewritten before needs_mime_footer and is_multipart ask about it, and before
  // echo_buffer writes the block.
  if (unsigning) change_to_mixed();

  bool reenveloping = false;
  if (needs_mime_footer(add_footer)) {
    // Cleared so that sub-sections are not asked to add the footer a second time.
    add_footer = false;
    if (can_reenvelope) {
      reenveloping = true;
      // The MIME headers leave the outer block here, before it is echoed, and return after the new
      // delimiter line through output_saved_mime_headers.
      remove_mime_headers();
    } else if (parent_needs_footer != nullptr) {
      *parent_needs_footer = true;
    }
  }

  echo_buffer();
  char* generated = nullptr;
  if (reenveloping) {
    generate_boundary(&generated);
    output_mime_mixed_headers(generated);
    output_boundary(generated);
    output_saved_mime_headers();
    start_own_line();  // a block cut off by the end of input still ends in an empty line
  }
  put_empty_line();

  char* internal = nullptr;
  if (is_multipart(&internal)) {
    if (unsigning) {
      skip_to_boundary(internal);
      put_empty_line();
    } else {
      echo_to_boundary(internal);
    }
    // The children reuse the same saved headers, so they are released before process_section reads
    // the next ones.
    free_saved_mime_headers();
    bool needs_footer = false;
    while (!at_final_boundary(internal)) {
      bool child_needed_footer = false;
      process_section(add_footer, false, &child_needed_footer);
      // process_section resets the flag it is given, so the answers are gathered in needs_footer.
      // Several children in need share one footer section.
      if (child_needed_footer) needs_footer = true;
    }
    if (needs_footer) output_mime_footer(internal);
    std::free(internal);
    echo_to_boundary(external);
  } else {
    const bool plain = is_plain();
    if (!is_attachment() &&
        ((plain && plain_footer != nullptr) || (!plain && is_html() && html_footer != nullptr))) {
      if (plain) {
        process_text_section(add_footer, plain_footer, plain_prefix, plain_suffix,
                             plain_replacement, plain_tails, plain_padding, plain_guts, plain_pairs,
                             external);
      } else {
        process_text_section(add_footer, html_footer, html_prefix, html_suffix, html_replacement,
                             html_tails, html_padding, html_guts, html_pairs, external);
      }
    } else {
      echo_to_boundary(external);
    }
    free_saved_mime_headers();
  }

  if (reenveloping) {
    output_mime_footer(generated);
    output_final_boundary(generated);
    std::free(generated);
  }
}

void process_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer) {
  if (parent_needs_footer != nullptr) *parent_needs_footer = false;
  char* external = nullptr;
  read_boundary(&external);
  ++nesting_depth;
  walk_section(add_footer, can_reenvelope, parent_needs_footer, external);
  --nesting_depth;
  std::free(external);
}

}  // namespace trailmarker
