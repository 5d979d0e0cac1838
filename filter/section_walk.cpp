// filter/section_walk.cpp - deciding, section by section, what is written.
#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filter/message_walk.h"

namespace trailmarker {

namespace {
// owned_text - a boundary text of the walk's, freed on every way out
struct free_text {
  void operator()(char* p) const { std::free(p); }
};

using owned_text = std::unique_ptr<char, free_text>;
}  // namespace

void message_walk::put_empty_line() {
  resort_to_errno(putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
}

// needs_mime_footer - whether a MIME footer section must serve this section
bool message_walk::needs_mime_footer(bool add_footer) {
  if (!add_footer || mime_footer == nullptr) return false;
  return is_alternative() || (is_multipart(nullptr) && !is_mixed()) ||
         (is_plain() && plain_footer == nullptr) || (is_html() && html_footer == nullptr) ||
         plan.unplaceable;
}

// text_footer - the footer of the text section whose headers were just
// read, or null when it gets none
const char* message_walk::text_footer() {
  if (is_attachment()) return nullptr;
  if (is_plain()) return plain_footer;
  return is_html() ? html_footer : nullptr;
}

std::string message_walk::described_type() const {
  std::string type = type_header_body != nullptr ? type_header_body : "text/plain (no type)";
  const std::size_t semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  if (transfer_header_body != nullptr) {
    type += ", ";
    type += transfer_header_body;
  }
  if (is_attachment()) type += ", attachment";
  return type;
}

// described_plan - what the charset plan changes about footer, for the report
std::string message_walk::described_plan(const char* footer) const {
  std::string what;
  if (plan.relabelled) {
    what += "; relabelled utf-8, its " + plan.charset + " text converted";
  } else if (plan.footer != nullptr && std::strcmp(plan.footer, footer) != 0) {
    what += "; footer written in " + plan.charset;
  }
  if (plan.quoted_printable) what += "; now quoted-printable";
  return what;
}

void message_walk::tell(int part, const std::string& type, const char* what) {
  report("part " + std::to_string(part) + " (" + type + "): " + what);
}

bool message_walk::is_sealed() { return is_signed() || is_encrypted() || is_opaque_smime(); }

// A sealed section is echoed whole, its header block included: the walk
// never looks inside it, so not a byte of what a signature covers changes.
void message_walk::keep_sealed(int part, const std::string& type, bool add_footer,
                               bool can_reenvelope, bool* parent_needs_footer,
                               const char* external) {
  const bool wrapping =
      signed_mail == signed_handling::wrap && add_footer && section_footer() != nullptr;
  const bool enveloping = wrapping && can_reenvelope;
  if (!wrapping) {
    if (signed_mail == signed_handling::skip) notice(msg::signed_part_unchanged);
    if (report) {
      tell(part, type,
           signed_mail == signed_handling::skip
               ? "passed through unchanged: signed or encrypted (--signed=skip)"
               : "left as it is: signed or encrypted, no footer to add after it");
    }
  } else if (enveloping) {
    remove_mime_headers();
    if (report) {
      tell(part, type,
           "left as it is, in a new multipart/mixed with the footer part after it (--signed=wrap)");
    }
  } else if (parent_needs_footer != nullptr) {
    *parent_needs_footer = true;
    if (report) {
      tell(part, type,
           "left as it is, the footer part after it in the enclosing multipart (--signed=wrap)");
    }
  }

  echo_buffer();
  const owned_text generated(enveloping ? open_envelope() : nullptr);
  put_empty_line();
  free_saved_mime_headers();
  echo_to_boundary(external);
  if (enveloping) close_envelope(generated.get());
}

// walk_section - everything after the delimiter line has been read
void message_walk::walk_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                                const char* external) {
  read_and_save_mime_headers();
  if (nesting_depth == 1 && buffer_filled == 0) {
    // Nothing came at all: there is no message to put a footer in, and an
    // output of the footer alone would be no message either.
    warning(msg::empty_input);
    free_saved_mime_headers();
    return;
  }
  const int part = ++parts_seen;
  const std::string type = report ? described_type() : std::string();
  const bool too_deep = nesting_depth > max_nesting_depth;
  if (too_deep && !warned_too_deep) {
    warning(msg::nesting_too_deep);
    warned_too_deep = true;
  }
  // pass_through - the block and the body (nested sections included) as
  // they came, an empty line where the block's was
  const auto pass_through = [&] {
    echo_buffer();
    put_empty_line();
    free_saved_mime_headers();
    echo_to_boundary(external);
  };
  if (mime_bad || too_deep) {
    if (report) {
      tell(part, type,
           too_deep ? "passed through unchanged: nested too deep"
                    : "passed through unchanged: header block not understood");
    }
    pass_through();
    return;
  }
  if (signed_mail != signed_handling::strip && is_sealed()) {
    keep_sealed(part, type, add_footer, can_reenvelope, parent_needs_footer, external);
    return;
  }
  if (is_signature()) {
    if (nesting_depth == 1) {
      // A signature alone is the whole message: dropped, the mail would be
      // lost; and there is no text to put a footer in.
      warning(msg::only_a_signature);
      if (report) tell(part, type, "passed through unchanged: the message is only a signature");
      pass_through();
      return;
    }
    if (report) tell(part, type, "signature dropped");
    skip_buffer();
    replacements_count = 0;  // the empty line's entry went with the skipped block
    skip_to_boundary(external);
    free_saved_mime_headers();
    return;
  }
  const bool unsigning = is_signed();
  if (unsigning) {
    if (report) tell(part, type, "becomes multipart/mixed, its signature dropped");
    change_to_mixed();
  }
  plan_text_section(add_footer ? text_footer() : nullptr, !is_plain(), nesting_depth == 1);

  bool reenveloping = false;
  if (needs_mime_footer(add_footer)) {
    add_footer = false;
    if (can_reenvelope) {
      reenveloping = true;
      remove_mime_headers();
      if (report) tell(part, type, "wrapped in a new multipart/mixed with the MIME footer");
    } else if (parent_needs_footer != nullptr) {
      *parent_needs_footer = true;
      if (report) tell(part, type, "served by a MIME footer part after it");
    }
  } else if (add_footer && plan.unplaceable) {
    warning(plan.unplaced_reason);
    add_footer = false;
  }

  echo_buffer();
  const owned_text generated(reenveloping ? open_envelope() : nullptr);
  put_empty_line();

  char* found = nullptr;
  if (is_multipart(&found)) {
    const owned_text internal(found);
    if (unsigning) {
      skip_to_boundary(internal.get());
      put_empty_line();
    } else {
      echo_to_boundary(internal.get());
    }
    free_saved_mime_headers();
    bool needs_footer = false;
    while (!at_final_boundary(internal.get())) {
      bool child_needed_footer = false;
      process_section(add_footer, false, &child_needed_footer);
      if (child_needed_footer) needs_footer = true;
    }
    if (needs_footer) {
      if (report) tell(part, type, "MIME footer part added at its end");
      output_mime_footer(internal.get());
    }
    echo_to_boundary(external);
  } else {
    const bool plain = is_plain();
    if (!is_attachment() &&
        ((plain && plain_footer != nullptr) || (!plain && is_html() && html_footer != nullptr))) {
      std::string what;
      if (report) {
        what = !plan.unplaceable ? (!add_footer ? "no footer placed here"
                                    : plain     ? "plain footer placed"
                                                : "HTML footer placed")
               : plan.unplaced_reason == msg::footer_not_added
                   ? "footer not added: its charset cannot hold it"
               : plan.unplaced_reason == msg::footer_not_added_headers_cut
                   ? "footer not added: its header block is cut off"
                   : plan.unplaced_reason;
        if (add_footer) what += described_plan(plain ? plain_footer : html_footer);
      }
      const char* footer = plan.footer != nullptr ? plan.footer
                           : plain                ? plain_footer
                                                  : html_footer;
      process_text_section(add_footer, footer, plain ? plain_text : html_text, external);
      if (report) {
        if (old_footers_removed) what += "; quoted old footers removed";
        tell(part, type, what.c_str());
      }
    } else {
      if (report) tell(part, type, "left as it is");
      echo_to_boundary(external);
    }
    free_saved_mime_headers();
  }

  if (reenveloping) close_envelope(generated.get());
}

void message_walk::process_section(bool add_footer, bool can_reenvelope,
                                   bool* parent_needs_footer) {
  if (parent_needs_footer != nullptr) *parent_needs_footer = false;
  char* read = nullptr;
  read_boundary(&read);
  const owned_text external(read);
  ++nesting_depth;
  walk_section(add_footer, can_reenvelope, parent_needs_footer, external.get());
  --nesting_depth;
}

}  // namespace trailmarker
