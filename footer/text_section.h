// footer/text_section.h - one plain or HTML text section: decoded, old
// footers removed in smart mode, the footer placed before the trailing
// matter, and the whole written again in its own transfer encoding.
//
// Old footers are found by their markers in the decoded text and removed
// with the padding around them.  Pairing of HTML tags is naive on purpose:
// the closing tag must follow the range directly and a ">" precede it; the
// tags between are not balanced.
//
// Footer files are UTF-8.  Before a text section is walked, its plan says
// how the footer goes in: a footer that is not ASCII is written in the
// part's declared charset where that holds it; an HTML part writes what
// its charset cannot hold as numeric character references; a plain part
// whose charset cannot hold it is relabelled UTF-8 and its text converted;
// a part whose charset writes not even line ends as ASCII bytes (or, for
// plain text, is unknown) gets no text footer; one that writes only white
// space so (UTF-7) gets every footer converted.  A 7bit part that would
// carry 8-bit bytes is re-encoded quoted-printable.  An ASCII footer, or one
// that is not UTF-8, is otherwise written as it is; the labels of a part
// that receives the 8-bit bytes of the latter are made true all the same,
// as far as they can be: a part that names no charset is labelled
// unknown-8bit, never UTF-8, for bytes known not to be UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/charset.h"
#include "footer/quote_starts.h"
#include "footer/tables.h"
#include "mime/header_block.h"

namespace trailmarker {

// part_plan - how the footer goes into the text section at hand; it owns
// the conversion of a relabelled section's text
struct part_plan {
  const char* footer = nullptr;           // what is placed: the footer, or it converted
  bool unplaceable = false;               // no text footer fits here; a MIME footer may serve
  const char* unplaced_reason = nullptr;  // unplaceable: the warning that says why
  bool relabelled = false;                // the text converted from charset into UTF-8
  bool quoted_printable = false;          // a 7bit section re-encoded
  bool unknown_8bit = false;              // labelled unknown-8bit, its text untouched
  std::string charset;                    // declared, in its usual form ("us-ascii" for none)
  std::unique_ptr<to_utf8> text;          // relabelled: the conversion of the text
};

class text_section {
 public:
  // text_section - works on the section whose header block headers holds,
  // in buf, writing through out and enc, decoding with dec, warning through
  // log; all outlive it.  smart: footers carry markers, old ones are removed.
  // place: where in the text the footer goes.
  text_section(stream_buffer& buf, output& out, encoder& enc, decoder& dec, header_block& headers,
               reporter log, bool smart, footer_place place = footer_place::end)
      : buf_(buf),
        out_(out),
        enc_(enc),
        dec_(dec),
        headers_(headers),
        log_(log),
        smart_(smart),
        place_(place) {}

  text_section(const text_section&) = delete;
  text_section& operator=(const text_section&) = delete;

  // plan_text_section - the plan for placing footer (null: none) into the
  // section whose header block was just read (top_level: the message's
  // own), with its header changes made
  part_plan plan_text_section(const char* footer, bool html, bool top_level);

  // forget_plans - nothing worked out for any footer (the footers change
  // between runs only in tests)
  void forget_plans() { choices_.clear(); }

  // process_text_section - the body of a text section up to the next line
  // beginning with boundary (or the end of input), under plan; the buffer
  // must be empty.  Whether old footers were removed (smart mode).
  bool process_text_section(part_plan plan, bool add_footer, const char* footer,
                            const text_kind& kind, const std::string& boundary);
  // encode_footer - the footer through the encoder, each LF as CR LF (or
  // left a bare LF); never converted
  void encode_footer(const char* footer, bool bare_lf = false);
  // remove_old_footers - remove every marked old footer still buffered before
  // the read position, and every opening marker without a closing one that
  // is all that is left of an old footer at the end of a quote; the text
  // before each goes through the encoder.  The text still to be written
  // where the last one removed stood, or null when none was removed: the
  // kind's replacement between texts, "" at the edge of an HTML quote, a
  // line end alone where a plain quote ran straight into unquoted text.
  // With bare_lf the text's lines end in LF alone, and what is written
  // between old footers too.
  const char* remove_old_footers(const text_kind& kind, bool bare_lf);

  // placed_above_quote - whether the last process_text_section placed its
  // footer above the quoted text
  bool placed_above_quote() const { return quote_.placed; }

  // pad - widen the range prefix_pos..suffix_pos over padding and tag pairs
  void pad(const const_null_string* padding, const const_null_string* guts,
           const const_null_string* pairs, int* prefix_pos, int* suffix_pos);

 private:
  // footer_choice - a footer's form in one charset, worked out once a message:
  // untouched (written as it is, labels kept), converted (bytes written,
  // labels made true), relabel (the part becomes UTF-8) or unplaceable
  enum class fit_t : unsigned char { untouched, converted, relabel, unplaceable };

  struct footer_choice {
    const char* footer;
    std::string charset;
    fit_t fit;
    std::string bytes;   // converted: the footer in the charset
    const char* reason;  // unplaceable: why, one of msg::footer_not_added...
  };

  // choose - what footer becomes in c.charset
  static void choose(std::string_view footer, bool html, footer_choice& c);
  const footer_choice& choice_for(const char* footer, bool html, const std::string& charset);
  // change_headers - the plan's labels written into the header block; false
  // when the block had no empty line
  bool change_headers(const part_plan& plan, bool top_level);
  // mark_tail - the mark at the start of the trailing matter ending at the
  // read position
  void mark_tail(const const_null_string* padding);
  // text_ends_lines_in_lf - whether the decoded text read ends its lines in
  // bare LFs (base64 text that had them)
  bool text_ends_lines_in_lf(encoding_t decoding);
  // encode_text_line_ends - text through the encoder, its CR LFs as LFs
  // where the text's lines end in bare LFs
  void encode_text_line_ends(const char* text, bool bare_lf);

  void strip(const const_null_string* run, int& p, int& s);
  bool find_pairs(const const_null_string* pairs, int& p, int& s);

  // read_text_at - whether s stands at q, within the text read so far
  bool read_text_at(int q, const char* s) {
    return q >= 0 && q < buf_.read_position() && buf_.buffer_begins_with(q, s);
  }

  bool ends_quote_block(char quote, int p, int e);
  bool at_quote_edge(const char* tag, int p, int s);
  bool closes_element(const char* tag, int s, bool breaks);
  bool ends_quote_unspaced(char quote, int p, int s);
  int quoted_line_at(char quote, int p, int s);
  bool between_blocks(const text_kind& kind, int p, int s);

  // The search for the quote start above which the footer goes, while a
  // section is walked (footer/quote_search.cpp).
  struct quote_search {
    bool armed = false;      // still looking
    bool placed = false;     // the footer went above the quote
    bool line_start = true;  // position 0 begins a line
    bool html = false;       // the section is HTML
    const char* footer = nullptr;
    encoding_t decoding = encoding_t::unencoded;
  };
  enum class quote_verdict : unsigned char { none, above, below, too_far };

  struct quote_found {
    quote_verdict verdict = quote_verdict::none;
    int at = 0;  // above: where the footer goes
  };

  // start_quote_search - armed for a section whose footer goes above its quote
  void start_quote_search(const char* footer, bool html, encoding_t decoding);
  // before_leaving - the walk's front_watch: the first quote start among
  // the n oldest bytes decides, and the footer is placed above it there
  static void before_leaving(void* self, int n);
  // settle_quote - the search decided on the n oldest bytes (all_held: the
  // whole rest of the text is held); the footer placed when it goes above
  void settle_quote(int n, bool all_held);
  // find_quote_start - the first quote start beginning before to, and what
  // follows it says
  quote_found find_quote_start(int to, bool all_held);
  quote_found find_html_quote_start(int to, bool all_held);
  quote_found find_plain_quote_start(int to, bool all_held);
  quote_found plain_quote_at(int p, bool all_held);
  quote_found html_quote_at(int p, bool all_held);
  // quoted_to_the_end - whether from q on only '>' lines and blank ones follow
  bool quoted_to_the_end(int q);
  // visible_from - whether text a reader sees (not tags, blanks or &nbsp;) stands from q on
  bool visible_from(int q);
  // element_end - just past the close of the first element named tag from
  // p on, or -1 when it is not held
  int element_end(int p, const char* tag);
  // html_insertion - back from p over blanks and the opening tags that hold the quote
  int html_insertion(int p);
  // place_above - the text before the quote start at p encoded, then the footer
  void place_above(int p);
  // lf_line_ends_near - whether the text's lines end in bare LFs, told by
  // the line end nearest before p (base64 text only)
  bool lf_line_ends_near(int p);
  // byte_at - the read byte at q, or EOF
  int byte_at(int q);
  // heads_tag - whether an opening (closing: "</") tag named name stands at q
  bool heads_tag(int q, const char* name, bool closing);

  stream_buffer& buf_;
  output& out_;
  encoder& enc_;
  decoder& dec_;
  header_block& headers_;
  reporter log_;
  bool smart_;
  footer_place place_;
  quote_search quote_;
  std::vector<std::unique_ptr<footer_choice>> choices_;  // kept in place: plans point into them
};

}  // namespace trailmarker
