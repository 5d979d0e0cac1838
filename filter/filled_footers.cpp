// filter/filled_footers.cpp - the footers filled for the message's sender.
//
// A footer with fields is filled once a message, as soon as the top-level
// header block is read and before any part's charset plan: the plan, the
// conversion into each part's charset and smart mode's markers all take
// the filled text as they would a footer file's.
#include <sysexits.h>

#include <string>
#include <string_view>

#include "fields/fields.h"
#include "filter/message_walk.h"

namespace trailmarker {

void message_walk::fill_footers() {
  const footer_template* templates[] = {footers_.plain_fields, footers_.html_fields,
                                        footers_.mime_fields};
  if (templates[0] == nullptr && templates[1] == nullptr && templates[2] == nullptr) return;
  sender_identity id = sender_of_from(headers_.from_header());
  if (sender_ != nullptr) id.address.assign(trimmed_address(sender_));
  const sender_fields fields(std::move(id), footers_.senders, log_);
  if (fields.found() == lookup_t::unavailable && footers_.defer_on_directory_failure) {
    throw failure{outcome{EX_TEMPFAIL, msg::directory_unavailable, false, 0}};
  }
  const field_lookup_t lookup = fields.lookup();
  const char** footers[] = {&footers_.plain, &footers_.html, &footers_.mime};
  static constexpr const char* names[] = {"plain", "HTML", "MIME"};
  if (report_) {
    const std::string& address = fields.identity().address;
    report_("sender " + (address.empty() ? std::string("unknown (no From: address)") : address) +
            (footers_.senders == nullptr         ? std::string()
             : fields.found() == lookup_t::found ? std::string(", in the directory")
             : fields.found() == lookup_t::not_found
                 ? std::string(", not in the directory")
                 : std::string(", the directory not answering")));
  }
  for (int i = 0; i < 3; ++i) {
    if (templates[i] == nullptr) continue;
    filled_[i] = templates[i]->fill(lookup);
    *footers[i] = filled_[i].c_str();
    if (!report_) continue;
    report_(std::string(names[i]) + " footer filled:");
    std::string_view rest(filled_[i]);
    for (;;) {
      const std::size_t end = rest.find('\n');
      report_("  | " + std::string(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
}

}  // namespace trailmarker
