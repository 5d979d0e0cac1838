// filter/section_walk.cpp - deciding, section by section, what is written.
#include <sysexits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/message_walk.h"
#include "footer/footer_files.h"

namespace trailmarker {

void message_walk::put_empty_line() {
  resort_to_errno(out_.putstr("\r\n") == EOF, msg::error_echoing_string, EX_IOERR);
}

// needs_mime_footer - whether a MIME footer section must serve this section
bool message_walk::needs_mime_footer(bool add_footer, const part_plan& plan) const {
  if (!add_footer || footers_.mime == nullptr) return false;
  return headers_.is_alternative() || (headers_.is_multipart(nullptr) && !headers_.is_mixed()) ||
         (headers_.is_plain() && footers_.plain == nullptr) ||
         (headers_.is_html() && footers_.html == nullptr) || plan.unplaceable;
}

// text_footer - the footer of the text section whose headers were just
// read, or null when it gets none
const char* message_walk::text_footer() {
  if (headers_.is_file()) return nullptr;
  if (headers_.is_plain()) {
    const std::string format = headers_.type_param("format");
    if (footers_.plain == nullptr || !case_insensitively_heads("flowed", format.c_str())) {
      return footers_.plain;
    }
    if (flowed_plain_.empty()) flowed_plain_ = as_fixed_lines(footers_.plain);
    return flowed_plain_.c_str();
  }
  return headers_.is_html() ? footers_.html : nullptr;
}

std::string message_walk::described_type() const {
  std::string type =
      headers_.type_body() != nullptr ? headers_.type_body() : "text/plain (no type)";
  const std::size_t semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  if (headers_.transfer_body() != nullptr) {
    type += ", ";
    type += headers_.transfer_body();
  }
  if (headers_.is_attachment()) {
    type += ", attachment";
  } else if (headers_.is_file()) {
    type += ", a named file";
  }
  return type;
}

// described_plan - what the charset plan changes about footer, for the report
std::string message_walk::described_plan(const part_plan& plan, const char* footer) const {
  std::string what;
  if (plan.relabelled) {
    what += "; relabelled utf-8, its " + plan.charset + " text converted";
  } else if (plan.footer != nullptr && std::strcmp(plan.footer, footer) != 0) {
    what += "; footer written in " + plan.charset;
  }
  if (plan.unknown_8bit) what += "; labelled unknown-8bit";
  if (plan.quoted_printable) what += "; now quoted-printable";
  return what;
}

void message_walk::tell(int part, const std::string& type, const char* what) {
  report_("part " + std::to_string(part) + " (" + type + "): " + what);
}

bool message_walk::is_sealed() const {
  return headers_.is_signed() || headers_.is_encrypted() || headers_.is_opaque_smime();
}

// kind_of - the kind of text section h heads, as the preview counts them
static section_kind kind_of(const header_block& h) {
  return h.is_plain() ? section_kind::plain : section_kind::html;
}

// A reader sees the inline text sections of a multipart/mixed as one body,
// the images between them inside it (so one mail client writes text around
// pictures): only the last of each kind takes the footer.
bool message_walk::later_text_takes_footer(const parent_section& parent) {
  if (!parent.mixed || parent.boundary == nullptr) return false;
  const auto answer = preview_.text_follows(*parent.boundary, parent.index, kind_of(headers_));
  if (answer == structure_preview::answer::too_far) log_.warning(msg::preview_too_long);
  return answer == structure_preview::answer::yes;
}

// A sealed section is echoed whole, its header block included: the walk
// never looks inside it, so not a byte of what a signature covers changes.
void message_walk::keep_sealed(int part, const std::string& type, bool add_footer,
                               bool can_reenvelope, bool* parent_needs_footer,
                               const std::string& external) {
  // Opaque S/MIME and encrypted mail show their text only as they are: in a
  // wrapper, readers would see the footer and a file.
  const bool wants_wrap =
      footers_.signed_mail == signed_handling::wrap && add_footer && section_footer() != nullptr;
  const bool opaque = wants_wrap && (headers_.is_encrypted() || headers_.is_opaque_smime());
  const bool wrapping = wants_wrap && !opaque;
  const bool enveloping = wrapping && can_reenvelope;
  if (!wrapping) {
    if (footers_.signed_mail == signed_handling::skip) log_.notice(msg::signed_part_unchanged);
    if (opaque) log_.notice(msg::opaque_part_unchanged);
    if (report_) {
      tell(part, type,
           footers_.signed_mail == signed_handling::skip
               ? "passed through unchanged: signed or encrypted (--signed=skip)"
           : opaque ? "passed through unchanged: opaque S/MIME or encrypted, a wrapper would hide"
                      " its text (--signed=wrap)"
                    : "left as it is: signed or encrypted, no footer to add after it");
    }
  } else if (enveloping) {
    headers_.remove_mime_headers();
    if (report_) {
      tell(part, type,
           "left as it is, in a new multipart/mixed with the footer part after it (--signed=wrap)");
    }
  } else if (parent_needs_footer != nullptr) {
    *parent_needs_footer = true;
    if (report_) {
      tell(part, type,
           "left as it is, the footer part after it in the enclosing multipart (--signed=wrap)");
    }
  }

  buf_.echo_buffer();
  const std::string generated = enveloping ? open_envelope() : std::string();
  put_empty_line();
  headers_.free_saved_mime_headers();
  buf_.walk_to_line(walk_t::echo, external.c_str());
  if (enveloping) close_envelope(generated);
}

// walk_section - everything after the delimiter line has been read
void message_walk::walk_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                                const std::string& external, const parent_section& parent) {
  headers_.read_and_save_mime_headers();
  if (nesting_depth_ == 1 && buf_.filled() == 0) {
    // Nothing came at all: there is no message to put a footer in, and an
    // output of the footer alone would be no message either.
    log_.warning(msg::empty_input);
    headers_.free_saved_mime_headers();
    return;
  }
  if (nesting_depth_ == 1) fill_footers();
  const int part = ++parts_seen_;
  const std::string type = report_ ? described_type() : std::string();
  const bool too_deep = nesting_depth_ > max_nesting_depth;
  if (too_deep && !warned_too_deep_) {
    log_.warning(msg::nesting_too_deep);
    warned_too_deep_ = true;
  }
  // pass_through - the block and the body (nested sections included) as
  // they came, an empty line where the block's was
  const auto pass_through = [&] {
    buf_.echo_buffer();
    put_empty_line();
    headers_.free_saved_mime_headers();
    buf_.walk_to_line(walk_t::echo, external.c_str());
  };
  if (nesting_depth_ == 1 && !footers_.passed_as_it_came.empty()) {
    if (report_)
      tell(part, type, ("passed through unchanged: " + footers_.passed_as_it_came).c_str());
    pass_through();
    return;
  }
  if (!headers_.understood() || too_deep) {
    if (report_) {
      tell(part, type,
           too_deep ? "passed through unchanged: nested too deep"
                    : "passed through unchanged: header block not understood");
    }
    pass_through();
    return;
  }
  // Members of a digest are messages, and reports are read by machines:
  // neither takes a footer inside, and the rest of the message serves.
  if (parent.digest) {
    if (report_) tell(part, type, "left as it is: a member of a digest");
    pass_through();
    return;
  }
  if (headers_.is_report()) {
    log_.notice(nesting_depth_ == 1 ? msg::report_unchanged : msg::report_part_unchanged);
    if (report_) tell(part, type, "passed through unchanged: a delivery or disposition report");
    pass_through();
    return;
  }
  if (footers_.signed_mail != signed_handling::strip && is_sealed()) {
    keep_sealed(part, type, add_footer, can_reenvelope, parent_needs_footer, external);
    return;
  }
  if (headers_.is_signature()) {
    if (nesting_depth_ == 1) {
      // A signature alone is the whole message: dropped, the mail would be
      // lost; and there is no text to put a footer in.
      log_.warning(msg::only_a_signature);
      if (report_) tell(part, type, "passed through unchanged: the message is only a signature");
      pass_through();
      return;
    }
    if (report_) tell(part, type, "signature dropped");
    buf_.skip_buffer();
    buf_.forget_replacements();  // the empty line's entry went with the skipped block
    buf_.walk_to_line(walk_t::skip, external.c_str());
    headers_.free_saved_mime_headers();
    return;
  }
  const bool unsigning = headers_.is_signed();
  if (unsigning) {
    if (report_) tell(part, type, "becomes multipart/mixed, its signature dropped");
    change_to_mixed();
  }
  const bool later_takes_it =
      add_footer && text_footer() != nullptr && later_text_takes_footer(parent);
  if (later_takes_it) add_footer = false;
  part_plan plan = text_.plan_text_section(add_footer ? text_footer() : nullptr,
                                           !headers_.is_plain(), nesting_depth_ == 1);

  // A digest alone is served by a footer section after it, whichever footer
  // there is.
  const bool digest_served = headers_.is_digest() && add_footer && can_reenvelope &&
                             footers_.mime == nullptr && section_footer() != nullptr;
  bool reenveloping = false;
  if (needs_mime_footer(add_footer, plan) || digest_served) {
    // The last text of a body in several parts cannot take it, and the
    // earlier ones were passed over for it: said, as where no MIME footer serves.
    if (plan.unplaceable && parent.mixed && parent.boundary != nullptr &&
        preview_.text_precedes(*parent.boundary, parent.index, kind_of(headers_))) {
      log_.warning(plan.unplaced_reason);
    }
    add_footer = false;
    if (can_reenvelope) {
      reenveloping = true;
      headers_.remove_mime_headers();
      if (report_) tell(part, type, "wrapped in a new multipart/mixed with the MIME footer");
    } else if (parent_needs_footer != nullptr) {
      *parent_needs_footer = true;
      if (report_) tell(part, type, "served by a MIME footer part after it");
    }
  } else if (add_footer && plan.unplaceable) {
    log_.warning(plan.unplaced_reason);
    add_footer = false;
  }

  buf_.echo_buffer();
  const std::string generated = reenveloping ? open_envelope() : std::string();
  put_empty_line();

  std::string internal;
  if (headers_.is_multipart(&internal)) {
    parent_section here{&internal, 0, headers_.is_mixed(), headers_.is_digest()};
    if (unsigning) {
      buf_.walk_to_line(walk_t::skip, internal.c_str());
      put_empty_line();
    } else {
      buf_.walk_to_line(walk_t::echo, internal.c_str());
    }
    headers_.free_saved_mime_headers();
    bool needs_footer = false;
    while (!at_final_boundary(buf_, internal, log_)) {
      bool child_needed_footer = false;
      process_section(add_footer, false, &child_needed_footer, here);
      if (child_needed_footer) needs_footer = true;
      ++here.index;
    }
    if (needs_footer) {
      if (report_) tell(part, type, "MIME footer part added at its end");
      output_mime_footer(internal);
    }
    buf_.walk_to_line(walk_t::echo, external.c_str());
  } else {
    const bool plain = headers_.is_plain();
    if (!headers_.is_file() && ((plain && footers_.plain != nullptr) ||
                                (!plain && headers_.is_html() && footers_.html != nullptr))) {
      std::string what;
      if (report_) {
        what = later_takes_it      ? "no footer placed here: a later text part of its kind takes it"
               : !plan.unplaceable ? (!add_footer ? "no footer placed here"
                                      : plain     ? "plain footer placed"
                                                  : "HTML footer placed")
               : plan.unplaced_reason == msg::footer_not_added
                   ? "footer not added: its charset cannot hold it"
               : plan.unplaced_reason == msg::footer_not_added_headers_cut
                   ? "footer not added: its header block is cut off"
                   : plan.unplaced_reason;
        if (add_footer) what += described_plan(plan, text_footer());
      }
      const char* footer = plan.footer != nullptr ? plan.footer : text_footer();
      const bool old_footers_removed = text_.process_text_section(
          std::move(plan), add_footer, footer, plain ? plain_text : html_text, external);
      if (report_) {
        const std::size_t placed = what.find(" placed");
        if (text_.placed_above_quote() && placed != std::string::npos) {
          what.insert(placed + 7, " above the quoted text");
        }
        if (old_footers_removed) what += "; quoted old footers removed";
        tell(part, type, what.c_str());
      }
    } else {
      if (report_) tell(part, type, "left as it is");
      buf_.walk_to_line(walk_t::echo, external.c_str());
    }
    headers_.free_saved_mime_headers();
  }

  if (reenveloping) close_envelope(generated);
}

void message_walk::process_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                                   const parent_section& parent) {
  if (parent_needs_footer != nullptr) *parent_needs_footer = false;
  const std::string external = read_boundary(buf_);
  ++nesting_depth_;
  walk_section(add_footer, can_reenvelope, parent_needs_footer, external, parent);
  --nesting_depth_;
}

}  // namespace trailmarker
