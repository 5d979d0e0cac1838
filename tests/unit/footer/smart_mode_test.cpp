// Smart mode on its own: old footers found by their markers in the decoded
// text and removed with their padding (the new footer standing where the
// last one was, the text between two of them joined by an empty line),
// everything else kept; the separator written only between texts that would
// run together, never at the edge of an HTML quote; and the opening marker
// that a client which drops the quoted signature leaves alone at the end of
// a quote.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "footer/tables.h"
#include "footer/text_section.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using smart_mode = test::fresh_state;

// Runs single text sections through process_text_section in smart mode and compares the exact
// output. One group replaces complete old footers by a new one; the other, built on
// lone_opening_marker, deals with an opening marker without its partner and with the separator
// left where a footer was taken out. There check expands the {P} and {S} placeholders in both the
// input and the expected text, and run_body feeds the section and cuts off what the header block
// wrote. The quoting and the tags around a marker decide each result.
struct smart_case {
  const char* name;
  const char* body;
  bool html;
  const char* out;
};

TEST_F(smart_mode, old_footers_go_with_their_padding) {
  // Padding includes the quote signs before the markers, an enclosing paragraph pair and hidden
  // elements around markers in comments. With two old footers the first leaves an empty line
  // between a and b, and the new one goes where the second was. An opening marker alone, not
  // quoted, stays as text, and the new footer follows with its own pair.
  const smart_case cases[] = {
      {"quoted plain footer",
       "Reply\n> old\n> ------~----------\n> -- \n> f\n> ------~~---------\n", false,
       "Reply\n> old\n------~----------\nF\n------~~---------\n"},
      {"two old footers, the text between kept",
       "a\n------~----------\nf\n------~~---------\nb\n------~----------\nf\n------~~---------\n",
       false, "a\n\nb\n------~----------\nF\n------~~---------\n"},
      {"HTML footer in a paragraph pair",
       "<p>hi</p><p>------~----------<br>f<br>------~~---------</p>\n", true,
       "<p>hi</p>\n------~----------F------~~---------\n"},
      {"HTML markers in comments inside hidden elements",
       "<p>hi</p><div hidden><!-- ------~---------- --></div><p>f</p>"
       "<div hidden><!-- ------~~--------- --></div>\n",
       true, "<p>hi</p>\n------~----------F------~~---------\n"},
      {"an opening marker alone is left", "a\n------~----------\nb\n", false,
       "a\n------~----------\nb\n------~----------\nF\n------~~---------\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    set_input(c.body);
    // The footer is handed over with its markers already in it; the section writes it as given and
    // adds none.
    const char* footer =
        c.html ? "------~----------F------~~---------" : "------~----------\nF\n------~~---------";
    text(true).process_text_section(part_plan{}, true, footer, c.html ? html_text : plain_text, "");
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
  }
}

// marked - text with {P} and {S} standing for the opening and closing markers
std::string marked(std::string text) {
  for (auto [from, to] : {std::pair{"{P}", plain_prefix}, std::pair{"{S}", plain_suffix}}) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
      // Both placeholders are 3 characters long. The search goes on from the inserted marker,
      // which does not contain the placeholder, so the loop ends.
      text.replace(at, 3, to);
    }
  }
  return text;
}

struct marked_case {
  const char* name;
  const char* body;  // {P} and {S} for the markers
  const char* out;   // written for the body, the footer being "footer"
};

struct lone_opening_marker : test::fresh_state {
  // run_body - one top-level plain or HTML section in smart mode
  std::string run_body(const std::string& body, const text_kind& kind) {
    reset_all();
    // The leading LF is an empty header block, which makes the body a top-level text without a
    // type.
    set_input("\n" + body);
    headers().read_and_save_mime_headers();
    buf().echo_buffer();
    // Measured after the echo and before the section runs, so that the text returned below is the
    // body's alone.
    const std::size_t header_length = output().size();
    text(true).process_text_section(part_plan{}, true, "footer", kind, "");
    // Removed footers are recorded as replacements; none may be left over once the section is
    // written.
    EXPECT_EQ(buf().replacements(), 0);
    EXPECT_TRUE(log_lines().empty());
    return output().substr(header_length);
  }

  void check(const marked_case* begin, const marked_case* end, const text_kind& kind) {
    for (const marked_case* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->name);
      EXPECT_EQ(test::escaped(run_body(marked(c->body), kind)), test::escaped(marked(c->out)));
    }
  }
};

TEST_F(lone_opening_marker, goes_where_it_ends_its_quote) {
  // The marker goes when only blank quoted lines follow it in its block, and the blank quoted
  // lines above it go too: "> Hello", ">", "> {P}" leaves "> Hello". An empty line after the quote
  // is kept, but a reply directly below gets a single line end, without its leading blanks. The
  // new footer goes to the end of the text, not to the marker's place.
  const marked_case cases[] = {
      {"signature dropped below the marker, bottom posting",
       "On Monday, Ada wrote:\n> Hello\n>\n> {P}\n\nReply\n",
       "On Monday, Ada wrote:\n> Hello\n\nReply\nfooter\n"},
      {"blank quoted lines after it, top posting", "Reply\n\n> Hello\n> {P}\n> \n>\n",
       "Reply\n\n> Hello\nfooter\n"},
      {"deeper quoting and blanks after the marker", "Reply\n\n> > Hello\n>> {P} \t\n> >\n\nEnd\n",
       "Reply\n\n> > Hello\n\nEnd\nfooter\n"},
      {"at the very end, no line end", "Reply\n> Hello\n> {P}", "Reply\n> Hello\nfooter\n"},
      {"two quote blocks", "> a\n> {P}\n\nb\n> c\n> {P}\n\nd\n", "> a\n\nb\n> c\n\nd\nfooter\n"},
      {"after a complete pair", "> x\n> {P}\n> old\n> {S}\n\nmid\n> y\n> {P}\n\nend\n",
       "> x\n\nmid\n> y\n\nend\nfooter\n"},
      {"a kept one before it", "> {P}\n> more\n\n> z\n> {P}\n\nend\n",
       "> {P}\n> more\n\n> z\n\nend\nfooter\n"},
      {"a lone closing marker before it stays", "> {S}\n> {P}\n\nEnd\n", "> {S}\n\nEnd\nfooter\n"},
      {"the reply straight below the quote: a line end alone", "> Hello\n> \n> {P}\nReply\n",
       "> Hello\nReply\nfooter\n"},
      {"a complete pair straight above the reply", "> a\n> {P}\n> x\n> {S}\n  Reply\n",
       "> a\nReply\nfooter\n"},
  };
  check(std::begin(cases), std::end(cases), plain_text);
}

TEST_F(lone_opening_marker, stays_anywhere_else) {
  // Each case breaks one condition: the marker must be quoted, alone on its line, and the last
  // text in its quote block. In the CR case the first CR counts as other text on the line, so the
  // marker stays, although neither CR shows in the output.
  const marked_case cases[] = {
      {"quoted text after it in its block", "Reply\n\n> {P}\n> more\n",
       "Reply\n\n> {P}\n> more\nfooter\n"},
      {"deeper quoted text after it", "Reply\n\n> > {P}\n> more\n\nEnd\n",
       "Reply\n\n> > {P}\n> more\n\nEnd\nfooter\n"},
      {"other text before it on its line", "> see {P}\n\nReply\n", "> see {P}\n\nReply\nfooter\n"},
      {"other text after it on its line", "> {P} and more\n\nReply\n",
       "> {P} and more\n\nReply\nfooter\n"},
      {"not quoted", "Reply\n\n{P}\n\nEnd\n", "Reply\n\n{P}\n\nEnd\nfooter\n"},
      // (a CR right before the LF would be a line end: this one is not)
      {"a lone CR after it", "> {P}\r\r\n\nEnd\n", "> {P}\n\nEnd\nfooter\n"},
  };
  check(std::begin(cases), std::end(cases), plain_text);
}

TEST_F(lone_opening_marker, stays_in_html) {
  // The &gt; signs are not read as quoting in HTML, so the marker is kept as text. The new footer
  // is placed before the final <br>.
  const marked_case cases[] = {
      {"quoted with &gt;", "Reply<br>\n&gt; Hello<br>\n&gt; {P}<br>\n",
       "Reply<br>\n&gt; Hello<br>\n&gt; {P}\nfooter\n<br>\n"},
  };
  check(std::begin(cases), std::end(cases), html_text);
}

TEST_F(lone_opening_marker, html_separator_only_between_texts) {
  // The separator is a pair of <br/> on its own line. None is written when just closing tags and
  // blanks lie between the old footer and the end of its quote, or just opening tags between the
  // start of the quote and the old footer; a closing tag there, as in "<blockquote></p>", already
  // calls for one. The ">" in "x ->" is text and not the end of a tag. The element name is
  // compared whole and without case, so BLOCKQUOTE ends a quote and blockquotes does not.
  const marked_case cases[] = {
      {"ends its quote, closing tags and blanks after",
       "<blockquote type=cite><div><p>q</p>\n<div>{P}</div>old<div>{S}</div>\n </div>"
       "</BLOCKQUOTE>\n<p>Reply</p>\n",
       "<blockquote type=cite><div><p>q</p></div></BLOCKQUOTE>\n<p>Reply</p>\nfooter\n"},
      {"begins its quote, opening tags before",
       "<p>Reply</p><blockquote>\n<meta x=y>{P}old{S}<p>q</p></blockquote>\n",
       "<p>Reply</p><blockquote>\n<meta x=y><p>q</p></blockquote>\nfooter\n"},
      {"two in one quote: only the one at its end goes without",
       "<blockquote><p>a</p>{P}x{S}<p>b</p>{P}y{S}</blockquote><p>c</p>\n",
       "<blockquote><p>a</p>\n<br/><br/>\n<p>b</p></blockquote><p>c</p>\nfooter\n"},
      {"quoted text after it", "<blockquote><p>a</p>{P}x{S}<p>b</p></blockquote>\n",
       "<blockquote><p>a</p>\n<br/><br/>\n<p>b</p></blockquote>\nfooter\n"},
      {"a closing tag before it at the start", "<blockquote></p>{P}x{S}<p>b</p></blockquote>\n",
       "<blockquote></p>\n<br/><br/>\n<p>b</p></blockquote>\nfooter\n"},
      {"a \">\" of the text before it", "<blockquote>x -> {P}y{S}<p>b</p></blockquote>\n",
       "<blockquote>x ->\n<br/><br/>\n<p>b</p></blockquote>\nfooter\n"},
      {"not in a quote", "<p>a</p>{P}x{S}<p>b</p>\n", "<p>a</p>\n<br/><br/>\n<p>b</p>\nfooter\n"},
      {"an element whose name only begins the same", "<p>a</p>{P}x{S}</blockquotes>b\n",
       "<p>a</p>\n<br/><br/>\n</blockquotes>b\nfooter\n"},
  };
  check(std::begin(cases), std::end(cases), html_text);
}

}  // namespace
}  // namespace trailmarker
