// Header fields between the server's form and the filter's block, and the
// edits from one block to the other.
#include "milter/header_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trailmarker {
namespace {

using fields = std::vector<header_field>;

// Renders one edit per line for comparison as text. The enumerators' values index kinds, so their
// order must stay change, remove, add.
std::string shown(const std::vector<header_edit>& edits) {
  std::string out;
  for (const auto& e : edits) {
    static const char* kinds[] = {"change", "remove", "add"};
    out += kinds[static_cast<int>(e.kind)];
    out += " " + e.name + " " + std::to_string(e.index) + " [" + e.value + "]\n";
  }
  return out;
}

TEST(header_line, with_and_without_the_servers_blank) {
  EXPECT_EQ(header_value("a\r\n b\r\n\tc"), "a\n b\n\tc");
  // Only a CR directly before an LF is dropped; a lone CR belongs to the value.
  EXPECT_EQ(header_value("a\rb"), "a\rb");
  EXPECT_EQ(header_line({"Subject", " hi\n there"}, true), "Subject: hi\n there\n");
  // With true, the value is taken to bring its own blank, so none is added; with false, one is put
  // after the colon unless the value is empty.
  EXPECT_EQ(header_line({"Subject", "hi"}, true), "Subject:hi\n");
  EXPECT_EQ(header_line({"Subject", "hi"}, false), "Subject: hi\n");
  EXPECT_EQ(header_line({"X-Empty", ""}, false), "X-Empty:\n");
}

TEST(parse_header_block, fields_and_continuations) {
  fields got;
  // The last line needs no line end, and a name with nothing after its colon is a field with an
  // empty value.
  ASSERT_TRUE(parse_header_block("A: 1\nB:2\n\tmore\n  still\nC:", true, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, " 1");
  EXPECT_EQ(got[1].value, "2\n\tmore\n  still");
  EXPECT_EQ(got[2].name, "C");
  EXPECT_EQ(got[2].value, "");
  // got still holds the three fields from before; the parse replaces them, or got[0] would still
  // be " 1".
  ASSERT_TRUE(parse_header_block("A: 1\nB:2", false, got));
  EXPECT_EQ(got[0].value, "1") << "without the server's blank, one blank goes";
  EXPECT_EQ(got[1].value, "2");
  for (const char* bad : {" starts folded", "A: 1\nno colon", ": no name", "A: 1\n\nB: 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_header_block(bad, true, got));
  }
}

struct edit_case {
  const char* name;
  fields before, after;
  const char* edits;
};

// An index counts from 1 among the fields of the same name, so the third field in X, Y, X is X 2.
// An added field has index 0. Removals run from the last back because taking out X 2 first would
// turn X 3 into X 2. A change keeps the received spelling of the name.
TEST(header_edits, by_name_and_index) {
  const edit_case cases[] = {
      {"same", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, ""},
      {"moved, not changed", {{"A", "1"}, {"B", "2"}}, {{"B", "2"}, {"A", "1"}}, ""},
      {"changed in place",
       {{"A", "1"}, {"Content-Type", "text/plain"}},
       {{"A", "1"}, {"Content-Type", "multipart/mixed"}},
       "change Content-Type 1 [multipart/mixed]\n"},
      {"name case ignored",
       {{"content-type", "a"}},
       {{"Content-Type", "b"}},
       "change content-type 1 [b]\n"},
      {"second of a repeated name",
       {{"X", "1"}, {"Y", "y"}, {"X", "2"}},
       {{"X", "1"}, {"Y", "y"}, {"X", "3"}},
       "change X 2 [3]\n"},
      {"removed from the last back",
       {{"X", "1"}, {"X", "2"}, {"X", "3"}},
       {{"X", "1"}},
       "remove X 3 []\nremove X 2 []\n"},
      {"added at the end in order",
       {{"A", "1"}},
       {{"MIME-Version", "1.0"}, {"A", "1"}, {"Content-Type", "multipart/mixed"}},
       "add MIME-Version 0 [1.0]\nadd Content-Type 0 [multipart/mixed]\n"},
      {"one more of a name", {{"X", "1"}}, {{"X", "1"}, {"X", "2"}}, "add X 0 [2]\n"},
      {"folding is part of the value", {{"S", "a b"}}, {{"S", "a\n b"}}, "change S 1 [a\n b]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(header_edits(c.before, c.after)), c.edits);
  }
}

}  // namespace
}  // namespace trailmarker
