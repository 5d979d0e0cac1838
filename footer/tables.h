// footer/tables.h - the strings that make up trailing matter, the padding
// around old footers and the HTML tag pairs that may enclose them.
//
// Entries are compared byte for byte, so only the listed lower-case and
// upper-case forms count.  Each table ends in a null entry; html_pairs is a
// table of groups (closing tag, ">", opening variants, null), ended by one
// more null.  The second opening variant of a group, ending in a blank,
// stands for the tag with attributes.  The last group is a comment around
// the markers, the form text-mode readers hide too: its "<!--" must stand
// directly before the range.
#pragma once

namespace trailmarker {

using const_null_string = const char*;

inline constexpr const char* plain_prefix = "------~----------";
inline constexpr const char* plain_suffix = "------~~---------";
inline constexpr const char* html_prefix = "------~----------";
inline constexpr const char* html_suffix = "------~~---------";

inline constexpr const char* plain_tails[] = {" ", "\t", "\r", "\n", nullptr};
inline constexpr const char* html_tails[] = {
    "</html>", "</HTML>", "</body>", "</BODY>", " ",     "&nbsp;", "&NBSP;", "\t",   "\r",
    "\n",      "<br>",    "<BR>",    "<br/>",   "<BR/>", "<br />", "<BR />", nullptr};

inline constexpr const char* plain_replacement = "\r\n\r\n";
// What stands where a plain quote ran straight into unquoted text.
inline constexpr const char* plain_line_end = "\r\n";
inline constexpr const char* html_replacement = "\r\n<br/><br/>\r\n";

inline constexpr const char* plain_padding[] = {">", " ", "\t", "\r", "\n", nullptr};
inline constexpr const char* plain_guts[] = {nullptr};
inline constexpr const char* plain_pairs[] = {nullptr};

inline constexpr const char* html_padding[] = {"&gt;",  "&GT;",  " ",      "&nbsp;", "&NBSP;",
                                               "\t",    "\r",    "\n",     "<br>",   "<BR>",
                                               "<br/>", "<BR/>", "<br />", "<BR />", nullptr};
inline constexpr const char* html_guts[] = {
    "<hr>", "<HR>", "<hr/>", "<HR/>", "<hr />", "<HR />", " ",      "&nbsp;", "&NBSP;", "\t",
    "\r",   "\n",   "<br>",  "<BR>",  "<br/>",  "<BR/>",  "<br />", "<BR />", nullptr};
inline constexpr const char* html_pairs[] = {
    "</p>",          ">",    "<p>",          "<p ",          nullptr,
    "</P>",          ">",    "<P>",          "<P ",          nullptr,
    "</blockquote>", ">",    "<blockquote>", "<blockquote ", nullptr,
    "</BLOCKQUOTE>", ">",    "<BLOCKQUOTE>", "<BLOCKQUOTE ", nullptr,
    "</div>",        ">",    "<div>",        "<div ",        nullptr,
    "</DIV>",        ">",    "<DIV>",        "<DIV ",        nullptr,
    "</span>",       ">",    "<span>",       "<span ",       nullptr,
    "</SPAN>",       ">",    "<SPAN>",       "<SPAN ",       nullptr,
    "</font>",       ">",    "<font>",       "<font ",       nullptr,
    "</FONT>",       ">",    "<FONT>",       "<FONT ",       nullptr,
    "-->",           "<!--", "<!--",         nullptr,        nullptr};
static_assert(sizeof html_pairs / sizeof html_pairs[0] == 55);

// The character that begins a quoted plain line, as often as it is deep.
inline constexpr char plain_quote = '>';

// The element that holds a quote in HTML.
inline constexpr const char* html_quote_tag = "blockquote";

// text_kind - what a footer is placed into: its markers, the text that
// stands in for removed old footers, the tables above, the quoting
// character of its quoted lines ('\0': none is looked for), and the name of
// the element that holds a quote (null: none; where a removed old footer
// began or ended such an element, nothing stands in for it)
struct text_kind {
  const char* prefix;
  const char* suffix;
  const char* replacement;
  const const_null_string* tails;
  const const_null_string* padding;
  const const_null_string* guts;
  const const_null_string* pairs;
  char quote;
  const char* quote_tag;
};

inline constexpr text_kind plain_text{plain_prefix, plain_suffix,  plain_replacement,
                                      plain_tails,  plain_padding, plain_guts,
                                      plain_pairs,  plain_quote,   nullptr};
inline constexpr text_kind html_text{html_prefix, html_suffix,  html_replacement,
                                     html_tails,  html_padding, html_guts,
                                     html_pairs,  '\0',         html_quote_tag};

}  // namespace trailmarker
