// filter/message_walk.h - the recursive walk over one message's sections,
// and the structure it writes around them: multipart/signed turned into
// multipart/mixed, a new multipart/mixed envelope around the whole message,
// and the MIME footer section.
//
// Signed and encrypted sections are left whole unless signatures are
// stripped: passed on byte for byte, with the footer as a section after
// them (in a new envelope at the top level, else at the end of the
// enclosing multipart) when they are wrapped.
//
// Each process_section call handles one section: its delimiter line, header
// block and body, and for a multipart section every sub-section by calling
// itself.  The depth is bounded: a section nested deeper than
// max_nesting_depth is passed through unchanged like a header block that
// cannot be handled, so that a hostile message cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "filter/filter.h"
#include "footer/footer_writer.h"

namespace trailmarker {

inline constexpr int max_nesting_depth = 100;

inline constexpr const char* generated_boundary_template =
    "--=_trailmarker_boundary_AAAAAAAAAAAAA_=";
inline constexpr int generated_random_from = 25;  // 13 characters A..P from here
inline constexpr int generated_random_count = 13;

class message_walk : public footer_writer {
 public:
  std::uint64_t random_state = 0;  // for generated boundaries
  // report - when set, told in a line what is done to each part (a dry run
  // shows these); parts are numbered in the order they begin, 1 the message
  std::function<void(const std::string&)> report;
  int parts_seen = 0;
  signed_handling signed_mail = signed_handling::strip;

  void process_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer);

  // change_to_mixed - rewrite the section's Content-Type as multipart/mixed
  // with the same boundary, in the saved headers and the echoed block
  void change_to_mixed();
  // generate_boundary - a new boundary text for an envelope (caller frees)
  void generate_boundary(char** boundary);
  void output_mime_mixed_headers(const char* boundary);
  // output_mime_footer - a delimiter line for boundary and the MIME footer
  // section, quoted-printable; without a MIME footer, the plain footer (or
  // else the HTML footer) serves as the section
  void output_mime_footer(const char* boundary);
  // open_envelope - after the echoed header block: the new multipart/mixed's
  // headers, its first delimiter line and the saved MIME headers; returns
  // its boundary (caller frees)
  char* open_envelope();
  // close_envelope - the footer section and the final delimiter line
  void close_envelope(const char* boundary);

 private:
  void walk_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                    const char* external);
  bool needs_mime_footer(bool add_footer);
  // is_sealed - signed or encrypted as a whole: no footer may go inside
  bool is_sealed();
  // keep_sealed - a sealed section passed on whole, wrapped or skipped
  void keep_sealed(int part, const std::string& type, bool add_footer, bool can_reenvelope,
                   bool* parent_needs_footer, const char* external);
  // section_footer - the footer written as a section of its own, or null
  const char* section_footer() const;
  const char* text_footer();
  void put_empty_line();
  void putstr_or_exit(const char* s);
  // tell - report what is done to the part numbered part, whose type is
  // described as the saved headers say
  void tell(int part, const std::string& type, const char* what);
  std::string described_type() const;
  std::string described_plan(const char* footer) const;

 public:
  int nesting_depth = 0;
  bool warned_too_deep = false;
};

}  // namespace trailmarker
