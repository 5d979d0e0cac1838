// footer/quote_starts.h - where a footer goes in a text part, and the forms
// in which mail clients begin the quoted earlier message of a reply or a
// forward, one entry per client form.
//
// With footer_place::above_quote the footer goes before the first quote
// start of a text part when the newest text stands above it (the quote is
// the rest of the part); where text follows the quote (bottom posting,
// interleaving) or no quote start is found, the footer ends the text as
// with footer_place::end.
//
// Plain entries are compared at the start of a line, byte for byte; an
// attribution line may run on to a second line (long names wrap) and ends
// in ':'.  HTML entries name an element and a text its opening tag holds,
// compared without regard to ASCII case.
#pragma once

#include <string_view>

namespace trailmarker {

enum class footer_place : unsigned char {
  end,          // after the text, before its trailing matter (the default)
  above_quote,  // after the newest text, before the quoted earlier message
};

// parse_footer_place - "end" or "above-quote"; false for anything else
inline bool parse_footer_place(std::string_view text, footer_place& place) {
  if (text == "end") {
    place = footer_place::end;
  } else if (text == "above-quote") {
    place = footer_place::above_quote;
  } else {
    return false;
  }
  return true;
}

// quote_runs - how far the quote that a quote start begins reaches, which
// tells whether newest text follows it
enum class quote_runs : unsigned char {
  quoted_lines,  // plain: over the lines beginning with '>' after the attribution
  to_the_end,    // the rest of the text is the earlier message
  element,       // HTML: to the close of the first element named `closes` from the start
};

struct plain_quote_start {
  const char* client;  // who writes it (for the manual and the tests)
  const char* line;    // what the line begins with
  const char* word;    // attribution: a word before its closing ':'; rule: the next line's start
  quote_runs runs;
};

inline constexpr plain_quote_start plain_quote_starts[] = {
    {"English attribution (most clients)", "On ", "wrote", quote_runs::quoted_lines},
    {"Apple Mail attribution, quoted itself", "> On ", "wrote", quote_runs::quoted_lines},
    {"German attribution", "Am ", "schrieb", quote_runs::quoted_lines},
    {"French attribution", "Le ", "crit", quote_runs::quoted_lines},  // "a écrit", any charset
    {"Spanish attribution", "El ", "escrib", quote_runs::quoted_lines},
    {"Italian attribution", "Il ", "ha scritto", quote_runs::quoted_lines},
    {"Dutch attribution", "Op ", "schreef", quote_runs::quoted_lines},
    {"Outlook reply", "-----Original Message-----", nullptr, quote_runs::to_the_end},
    {"Outlook reply header", "________________________________", "From:", quote_runs::to_the_end},
    {"Gmail forward", "---------- Forwarded message ---------", nullptr, quote_runs::to_the_end},
    {"Apple Mail forward", "Begin forwarded message:", nullptr, quote_runs::to_the_end},
};

// The last byte before the line end (and blanks) of every plain quote
// start's line, or of an attribution's run-on line: ':' after "wrote" and
// the like, '-' and '_' closing the rules.
inline constexpr const char* plain_quote_line_ends = ":-_";

struct html_quote_start {
  const char* client;  // who writes it
  const char* tag;     // the element's name, lower case
  const char* holds;   // what its opening tag holds, lower case ("": nothing more)
  quote_runs runs;
  const char* closes;  // element: whose close ends the quote
};

inline constexpr html_quote_start html_quote_starts[] = {
    {"Thunderbird", "div", "class=\"moz-cite-prefix\"", quote_runs::element, "blockquote"},
    {"Apple Mail, Thunderbird", "blockquote", "type=\"cite\"", quote_runs::element, "blockquote"},
    {"Gmail", "div", "class=\"gmail_quote", quote_runs::element, "div"},
    {"Gmail attribution", "div", "class=\"gmail_attr\"", quote_runs::element, "blockquote"},
    {"Outlook", "div", "id=\"appendonsend\"", quote_runs::to_the_end, nullptr},
    {"Outlook", "div", "id=\"divrplyfwdmsg\"", quote_runs::to_the_end, nullptr},
    {"Outlook desktop header", "div", "border-top:solid", quote_runs::to_the_end, nullptr},
    {"Yahoo", "div", "class=\"yahoo_quoted\"", quote_runs::element, "div"},
    // A rule with a message's header block after it: "From:" within
    // html_rule_header_within bytes.
    {"forwarded after a rule", "hr", "", quote_runs::to_the_end, nullptr},
};

// An "<hr>" begins a forwarded message only with "From:" this close after it.
inline constexpr int html_rule_header_within = 512;
// The longest opening tag read for a quote start; a longer one is none.
inline constexpr int max_quote_tag = 512;

// The elements whose opening tags (with <br> and blanks) directly before a
// quote start hold it: the footer goes before them, at the level of the
// newest text.
inline constexpr const char* quote_wrappers[] = {"div", "span", "p", "font", "hr", "br", nullptr};

// Block elements: an old footer removed next to one needs no separator.
inline constexpr const char* html_block_tags[] = {"div", "blockquote", "p",  "hr",   "table",
                                                  "ul",  "ol",         "h1", nullptr};

}  // namespace trailmarker
