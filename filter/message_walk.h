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
// A footer goes where a reader sees the end of a body: in a multipart/mixed
// only the last inline text section of each kind takes it (the preview
// says whether one follows); a section that names a file, the members of a
// digest and a report (multipart/report) are passed on as they came.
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

#include "fields/directory.h"
#include "fields/template.h"
#include "filter/filter.h"
#include "footer/text_section.h"
#include "mime/structure_preview.h"

namespace trailmarker {

inline constexpr int max_nesting_depth = 100;

inline constexpr const char* generated_boundary_template =
    "--=_trailmarker_boundary_AAAAAAAAAAAAA_=";
inline constexpr int generated_random_from = 25;  // 13 characters A..P from here
inline constexpr int generated_random_count = 13;

// walk_footers - the footers of the run, owned by its filter; null where
// none was given
struct walk_footers {
  const char* plain = nullptr;
  const char* html = nullptr;
  const char* mime = nullptr;
  bool smart = false;      // -s: footers carry markers, old ones are removed
  bool html_mime = false;  // -H (true) or -P (false): the MIME footer's type
  signed_handling signed_mail = signed_handling::strip;
  // Where a footer has fields, its template (null: the footer is used as
  // it is), and the directory of the senders (null: none)
  const footer_template* plain_fields = nullptr;
  const footer_template* html_fields = nullptr;
  const footer_template* mime_fields = nullptr;
  const sender_directory* senders = nullptr;
  // A directory that cannot say fails the run (75) rather than fill the
  // built-in fields alone.
  bool defer_on_directory_failure = false;
  // Not empty: the message passes as it came, for this reason (a skip rule)
  std::string passed_as_it_came{};
  footer_place place = footer_place::end;  // where in a text part the footer goes
};

// parent_section - what the walk of a section is told of the multipart it
// is in (none for the message)
struct parent_section {
  const std::string* boundary = nullptr;  // its delimiter
  int index = 0;                          // the section's place in it, from 0
  bool mixed = false;                     // multipart/mixed: its inline text is one body
  bool digest = false;                    // multipart/digest: its sections are messages
};

// message_walk - one message's walk, made per run; it holds every layer it
// drives (in one allocation: the ring and the I/O buffers are large).
class message_walk {
 public:
  // message_walk - reads in, writes out, logs to log; all outlive it
  message_walk(byte_source& in, byte_sink& out, log_t& log, const walk_footers& footers,
               const run_options& options);
  message_walk(const message_walk&) = delete;
  message_walk& operator=(const message_walk&) = delete;

  // run - the whole message walked and written out, the temporary file
  // closed; throws failure
  void run();

  // process_section - one section from its delimiter line (none for the
  // message) to the next delimiter line of the enclosing multipart
  void process_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                       const parent_section& parent = {});

  // change_to_mixed - rewrite the section's Content-Type as multipart/mixed
  // with the same boundary, in the saved headers and the echoed block
  void change_to_mixed();
  // generate_boundary - a new boundary text for an envelope
  std::string generate_boundary();
  void output_mime_mixed_headers(const std::string& boundary);
  // output_mime_footer - a delimiter line for boundary and the MIME footer
  // section, quoted-printable; without a MIME footer, the plain footer (or
  // else the HTML footer) serves as the section
  void output_mime_footer(const std::string& boundary);
  // open_envelope - after the echoed header block: the new multipart/mixed's
  // headers, its first delimiter line and the saved MIME headers; returns
  // its boundary
  std::string open_envelope();
  // close_envelope - the footer section and the final delimiter line
  void close_envelope(const std::string& boundary);

  // buffer, headers, out - the layers, for tests that drive one step
  stream_buffer& buffer() { return buf_; }

  header_block& headers() { return headers_; }

  output& out() { return out_; }

  // enc - the encoder, to see what it was left set to (tests)
  const encoder& enc() const { return enc_; }

 private:
  void walk_section(bool add_footer, bool can_reenvelope, bool* parent_needs_footer,
                    const std::string& external, const parent_section& parent);
  // later_text_takes_footer - whether a text section after this one in the
  // same multipart/mixed, of the same kind, takes the footer in its place
  bool later_text_takes_footer(const parent_section& parent);
  bool needs_mime_footer(bool add_footer, const part_plan& plan) const;
  // is_sealed - signed or encrypted as a whole: no footer may go inside
  bool is_sealed() const;
  // keep_sealed - a sealed section passed on whole, wrapped or skipped
  void keep_sealed(int part, const std::string& type, bool add_footer, bool can_reenvelope,
                   bool* parent_needs_footer, const std::string& external);
  // section_footer - the footer written as a section of its own, or null
  const char* section_footer() const;
  // text_footer - the footer of the text section whose headers were just
  // read (its fixed-line form in format=flowed text), or null when it gets none
  const char* text_footer();
  // fill_footers - the footers with fields filled for the message's sender,
  // once its header block is read; they then stand in the templates' place
  void fill_footers();
  void put_empty_line();
  void putstr_or_exit(const char* s);
  // tell - report what is done to the part numbered part, whose type is
  // described as the saved headers say
  void tell(int part, const std::string& type, const char* what);
  std::string described_type() const;
  std::string described_plan(const part_plan& plan, const char* footer) const;

  reporter log_;
  structure_preview preview_;
  input in_;
  output out_;
  encoder enc_{out_};
  decoder dec_{log_};
  stream_buffer buf_;
  header_block headers_{buf_, out_, log_};
  walk_footers footers_;
  std::string flowed_plain_;  // the plain footer as fixed lines, made at the first flowed part
  text_section text_;
  std::uint64_t random_state_;  // for generated boundaries
  // report - when set, told in a line what is done to each part (a dry run
  // shows these); parts are numbered in the order they begin, 1 the message
  std::function<void(const std::string&)> report_;
  const char* sender_;     // the run's sender, or null: the From: header's
  std::string filled_[3];  // plain, HTML and MIME footers filled
  int parts_seen_ = 0;
  int nesting_depth_ = 0;
  bool warned_too_deep_ = false;
};

}  // namespace trailmarker
