// Header fields between the server's form and the filter's block, and the
// edits from one block to the other.
#include "milter/header_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trailmarker {
namespace {

using fields = std::vector<header_field>;

// The enum value indexes kinds, so the order of the strings has to follow that of edit_kind. An
// edit prints as, for example, "change X 2 [3]": kind, name, index, value.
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
  // Only a CR that belongs to a CRLF is dropped; a lone one stays in the value.
  EXPECT_EQ(header_value("a\r\n b\r\n\tc"), "a\n b\n\tc");
  EXPECT_EQ(header_value("a\rb"), "a\rb");
  // With true the value already carries whatever blank followed the colon and is used as it
  // stands; with false one blank is put in, except before an empty value.
  EXPECT_EQ(header_line({"Subject", " hi\n there"}, true), "Subject: hi\n there\n");
  EXPECT_EQ(header_line({"Subject", "hi"}, true), "Subject:hi\n");
  EXPECT_EQ(header_line({"Subject", "hi"}, false), "Subject: hi\n");
  EXPECT_EQ(header_line({"X-Empty", ""}, false), "X-Empty:\n");
}

TEST(parse_header_block, fields_and_continuations) {
  fields got;
  ASSERT_TRUE(parse_header_block("A: 1\nB:2\n\tmore\n  still\nC:", true, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, " 1");
  EXPECT_EQ(got[1].value, "2\n\tmore\n  still");
  EXPECT_EQ(got[2].name, "C");
  EXPECT_EQ(got[2].value, "");
  // The vector still holds three fields from the first parse; finding "1" at index 0 shows that a
  // parse replaces them rather than appending.
  ASSERT_TRUE(parse_header_block("A: 1\nB:2", false, got));
  EXPECT_EQ(got[0].value, "1") << "without the server's blank, one blank goes";
  EXPECT_EQ(got[1].value, "2");
  for (const char* bad : {" starts folded", "A: 1\nno colon", ": no name", "A: 1\n\nB: 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_header_block(bad, true, got));
  }
}

// The expected edits are written as shown() prints them. Change and remove count from 1 among the
// fields of that name; add carries index 0.
struct edit_case {
  const char* name;
  fields before, after;
  const char* edits;
};

TEST(header_edits, order_and_name_case_kept) {
  // An add can only append, so a field that belongs after a new one is removed and added again.
  // Removals run from the last field back, which keeps the indexes of earlier fields valid: with
  // three X fields, X 3 goes before X 2.
  const edit_case cases[] = {
      {"same", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, ""},
      {"moved", {{"A", "1"}, {"B", "2"}}, {{"B", "2"}, {"A", "1"}}, "remove A 1 []\nadd A 0 [1]\n"},
      {"changed in place",
       {{"A", "1"}, {"Content-Type", "text/plain"}},
       {{"A", "1"}, {"Content-Type", "multipart/mixed"}},
       "change Content-Type 1 [multipart/mixed]\n"},
      {"name case changed: removed and added again, with what follows",
       {{"content-type", "a"}, {"B", "b"}},
       {{"Content-Type", "b"}, {"B", "b"}},
       "remove B 1 []\nremove content-type 1 []\nadd Content-Type 0 [b]\nadd B 0 [b]\n"},
      {"second of a repeated name",
       {{"X", "1"}, {"Y", "y"}, {"X", "2"}},
       {{"X", "1"}, {"Y", "y"}, {"X", "3"}},
       "change X 2 [3]\n"},
      {"index counts names without case",
       {{"x", "1"}, {"X", "2"}, {"X", "3"}},
       {{"x", "1"}, {"X", "3"}},
       "remove X 3 []\nchange X 2 [3]\n"},
      {"removed from the last back",
       {{"X", "1"}, {"X", "2"}, {"X", "3"}},
       {{"X", "1"}},
       "remove X 3 []\nremove X 2 []\n"},
      {"re-enveloped: MIME fields moved to the end",
       {{"MIME-Version", "1.0"}, {"From", "a"}, {"Subject", "s"}, {"Content-Type", "text/plain"}},
       {{"From", "a"},
        {"Subject", "s"},
        {"MIME-Version", "1.0"},
        {"Content-Type", "multipart/mixed"}},
       "remove Content-Type 1 []\nremove MIME-Version 1 []\nadd MIME-Version 0 [1.0]\n"
       "add Content-Type 0 [multipart/mixed]\n"},
      {"a field new before kept ones: those added again after it",
       {{"A", "1"}, {"B", "2"}},
       {{"A", "1"}, {"MIME-Version", "1.0"}, {"B", "2"}},
       "remove B 1 []\nadd MIME-Version 0 [1.0]\nadd B 0 [2]\n"},
      {"one more of a name", {{"X", "1"}}, {{"X", "1"}, {"X", "2"}}, "add X 0 [2]\n"},
      {"folding is part of the value", {{"S", "a b"}}, {{"S", "a\n b"}}, "change S 1 [a\n b]\n"},
      {"all new", {}, {{"A", "1"}, {"B", "2"}}, "add A 0 [1]\nadd B 0 [2]\n"},
      {"all gone", {{"A", "1"}, {"B", "2"}}, {}, "remove B 1 []\nremove A 1 []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(header_edits(c.before, c.after)), c.edits);
  }
}

// The edits replayed on a list as the server holds it give the filter's
// block exactly, for blocks of repeated names in shuffled orders and cases.
TEST(header_edits, replayed_give_the_block) {
  auto replay = [](fields block, const std::vector<header_edit>& edits) {
    for (const header_edit& e : edits) {
      if (e.kind == edit_kind::add) {
        block.push_back({e.name, e.value});
        continue;
      }
      int seen = 0;
      for (auto it = block.begin(); it != block.end(); ++it) {
        // The counter advances only when the names match, ignoring case, because the second
        // operand is skipped otherwise.
        if (!names_equal(it->name, e.name) || ++seen != e.index) continue;
        if (e.kind == edit_kind::remove) {
          // Erasing invalidates the iterator, so the break below has to leave the loop before it
          // is advanced.
          block.erase(it);
        } else {
          it->value = e.value;
        }
        break;
      }
    }
    return block;
  };
  const char* names[] = {"A", "a", "B", "Received", "received", "C"};
  // The fixed seed makes every run produce the same blocks, so a failing round number can be
  // reproduced.
  unsigned seed = 7;
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the result is taken from the
    // upper ones. n must not be zero.
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 500; ++round) {
    fields before, after;
    for (unsigned i = next(8); i-- > 0;)
      before.push_back({names[next(6)], std::to_string(next(3))});
    for (const header_field& f : before) {
      // About one field in four is dropped.
      if (next(4) != 0) after.push_back(f);
    }
    for (unsigned i = next(4); i-- > 0;) {
      // The added one allows insertion at the very end and keeps the modulus above zero when the
      // list is empty.
      after.insert(after.begin() + next(static_cast<unsigned>(after.size()) + 1),
                   {names[next(6)], std::to_string(next(3))});
    }
    // Generated values are single digits, so a value such as "1x" matches nothing in before and
    // forces at least one edit.
    if (!after.empty()) after[next(static_cast<unsigned>(after.size()))].value += "x";
    fields got = replay(before, header_edits(before, after));
    // A size mismatch ends the test here, before the loop could index past the end of after.
    ASSERT_EQ(got.size(), after.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, after[i].name) << "round " << round;
      EXPECT_EQ(got[i].value, after[i].value) << "round " << round;
    }
  }
}

TEST(header_fits, names_and_values_a_block_can_hold) {
  EXPECT_TRUE(header_value_fits(" a\n b\n\tc"));
  EXPECT_TRUE(header_value_fits(""));
  // A line break inside a value has to be followed by a blank or tab; otherwise it would end the
  // block or start another field.
  for (const char* bad : {" a\n\n b", " a\nB: c", " a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(header_value_fits(bad));
  }
  EXPECT_TRUE(header_name_fits("X-Name_1"));
  for (const char* bad : {"", "A:B", "A B", "A\tB", "\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(header_name_fits(bad));
  }
}

}  // namespace
}  // namespace trailmarker
