// Smart mode on its own: old footers found by their markers in the decoded
// text and removed with their padding (the new footer standing where the
// last one was, the text between two of them joined by an empty line),
// everything else kept.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace trailmarker {
namespace {

using smart_mode = test::fresh_state;

struct smart_case {
  const char* name;
  const char* body;
  bool html;
  const char* out;
};

TEST_F(smart_mode, old_footers_go_with_their_padding) {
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
      {"an opening marker alone is left", "a\n------~----------\nb\n", false,
       "a\n------~----------\nb\n------~----------\nF\n------~~---------\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    smart_footer = true;
    set_input(c.body);
    const char* footer =
        c.html ? "------~----------F------~~---------" : "------~----------\nF\n------~~---------";
    process_text_section(true, footer, c.html ? html_text : plain_text, "");
    EXPECT_EQ(test::escaped(output()), test::escaped(c.out));
  }
}

}  // namespace
}  // namespace trailmarker
