// footer/charset_plan.cpp - how a footer goes into a text section's charset.
#include <cstring>
#include <string_view>

#include "footer/text_section.h"

namespace trailmarker {

void text_section::choose(std::string_view footer, bool html, footer_choice& c) {
  const std::string& charset = c.charset;
  const ascii_form_t form = ascii_form(charset);
  auto unplaceable = [&c](const char* why) {
    c.fit = fit_t::unplaceable;
    c.reason = why;
  };
  // Markers, tags and line ends are not found in its bytes, nor would a
  // footer's be.
  if (form == ascii_form_t::none) return unplaceable(msg::footer_not_added_no_ascii);
  if (!is_utf8(footer)) {
    // Written byte for byte, as it always was: it cannot be converted.
    if (form == ascii_form_t::line_ends) return unplaceable(msg::footer_not_added_not_utf8);
    c.fit = fit_t::untouched;
    return;
  }
  // A charset that writes only white space as ASCII (UTF-7) takes even an
  // ASCII footer converted.
  if (is_ascii(footer) && form != ascii_form_t::line_ends) {
    c.fit = fit_t::untouched;
    return;
  }
  if (charset == "utf-8") {
    c.fit = fit_t::converted;
    c.bytes = footer;
    return;
  }
  if (form == ascii_form_t::unknown) {
    // An HTML part in an unknown charset still reads ASCII, as its tags do;
    // the text of a plain one cannot be converted.
    if (!html) return unplaceable(msg::footer_not_added_unknown_charset);
    c.fit = fit_t::converted;
    c.bytes = html_from_utf8(footer, "us-ascii").bytes;
    return;
  }
  converted_t r = html ? html_from_utf8(footer, charset) : from_utf8(footer, charset);
  switch (r.status) {
    case conversion_t::exact:
    case conversion_t::referenced:
      c.fit = fit_t::converted;
      c.bytes = std::move(r.bytes);
      return;
    case conversion_t::unfit: c.fit = fit_t::relabel; return;
    case conversion_t::unknown_charset: return unplaceable(msg::footer_not_added_unknown_charset);
    case conversion_t::not_utf8: return unplaceable(msg::footer_not_added);
  }
}

const text_section::footer_choice& text_section::choice_for(const char* footer, bool html,
                                                            const std::string& charset) {
  for (const auto& c : choices_) {
    if (c->footer == footer && c->charset == charset) return *c;
  }
  auto c = std::make_unique<footer_choice>(
      footer_choice{footer, charset, fit_t::untouched, {}, msg::footer_not_added});
  choose(footer, html, *c);
  choices_.push_back(std::move(c));
  return *choices_.back();
}

// The label for 8-bit text of no known charset: bytes known not to be
// UTF-8 are not claimed to be.
static constexpr char unknown_8bit[] = "unknown-8bit";

static constexpr char quoted_printable_header[] = "Content-Transfer-Encoding: quoted-printable\r\n";

bool text_section::change_headers(const part_plan& plan, bool top_level) {
  // A block ended by the end of input has no body to convert or encode:
  // what text there is stands in the block, echoed as it came.
  if (!headers_.has_empty_line()) return false;
  std::string added;
  const char* label = plan.relabelled ? "utf-8" : plan.unknown_8bit ? unknown_8bit : nullptr;
  if (top_level && !headers_.has_version()) added += "MIME-Version: 1.0\r\n";
  if (label != nullptr && !headers_.has_type()) {
    added += std::string("Content-Type: text/plain; charset=") + label + "\r\n";
  }
  if (plan.quoted_printable && !headers_.has_transfer()) added += quoted_printable_header;
  if (label != nullptr && headers_.has_type()) {
    const std::string written(headers_.saved_header(headers_.type_index()));
    headers_.replace_saved_header(headers_.type_index(), with_charset(written, label));
  }
  if (plan.quoted_printable && headers_.has_transfer()) {
    headers_.replace_saved_header(headers_.transfer_index(), quoted_printable_header);
  }
  if (!added.empty()) headers_.insert_headers(added);
  return true;
}

part_plan text_section::plan_text_section(const char* footer, bool html, bool top_level) {
  part_plan plan;
  plan.footer = footer;
  if (footer == nullptr) return plan;
  const std::string declared = headers_.charset_param();
  plan.charset = declared.empty() ? "us-ascii" : charset_name(declared);
  const footer_choice& choice = choice_for(footer, html, plan.charset);
  std::string_view written = footer;
  switch (choice.fit) {
    case fit_t::untouched:
      if (is_ascii(footer)) return plan;
      // A footer that is not UTF-8, placed byte for byte: the labels still
      // tell of 8-bit text, and a message without MIME headers gains them.
      // Its charset is unknown, so a part that names none is labelled so.
      plan.unknown_8bit = declared.empty();
      break;
    case fit_t::converted:
      plan.footer = choice.bytes.c_str();
      written = choice.bytes;
      break;
    case fit_t::relabel:
      plan.text = std::make_unique<to_utf8>(plan.charset);
      plan.relabelled = plan.text->known();
      break;
    case fit_t::unplaceable: break;
  }
  const char* transfer = headers_.transfer_body();
  const bool seven_bit = transfer == nullptr || case_insensitively_heads("7bit", transfer);
  plan.quoted_printable = seven_bit && !is_ascii(written);
  const bool unfit =
      choice.fit == fit_t::unplaceable || (choice.fit == fit_t::relabel && !plan.relabelled);
  // Only a message without MIME headers must gain them for a footer that
  // is not UTF-8; elsewhere the unknown-8bit label is given where it can be.
  const bool needs_headers =
      plan.relabelled || plan.quoted_printable ||
      (plan.unknown_8bit && top_level && !headers_.has_version() && !headers_.has_type());
  const bool cut = !unfit && (needs_headers || plan.unknown_8bit) &&
                   !change_headers(plan, top_level) && needs_headers;
  if (unfit || cut) {
    plan = part_plan{};
    plan.unplaceable = true;
    plan.unplaced_reason = cut                                ? msg::footer_not_added_headers_cut
                           : choice.fit == fit_t::unplaceable ? choice.reason
                                                              : msg::footer_not_added;
  }
  return plan;
}

}  // namespace trailmarker
