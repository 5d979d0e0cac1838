// Footer fields: templates filled, senders read from From: headers, and one
// filter filling footers for two senders on two threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_io.h"
#include "fields/sender.h"
#include "fields/template.h"
#include "filter/filter.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

// Checks footer fields at three levels: template texts filled through a lookup over a fixed map,
// raw From: headers read by sender_of_from, and a whole filter fed messages from two threads. The
// first two tests compare return values and share nothing. The last one writes its footer and
// directory files, builds one const filter from them, and lets both threads run it by reference,
// each run with its own source, sink and log.
struct fill_case {
  const char* name;
  const char* text;
  bool html;
  const char* filled;
};

TEST(footer_template, fills_fields_and_leaves_out_empty_lines) {
  const std::map<std::string, std::string> values = {
      {"name", "Ann"}, {"title", "<b>Chief</b> & \"co\""}, {"multi", "a\r\nb"}};
  // The returned view points into values, so the map has to outlive each fill. An unknown name
  // gives an empty view, the same as an empty value. The map is case-sensitive, so {{NAME}} finds
  // Ann only because the template asks for the name in lower case.
  const field_lookup_t lookup = [&values](std::string_view n) -> std::string_view {
    const auto found = values.find(std::string(n));
    return found == values.end() ? std::string_view() : std::string_view(found->second);
  };
  // A line goes, fixed text included, when it has fields and they all come out empty; "{{phone}}
  // {{name}}" has one value and keeps its blank. Four braces write two, so of six the first four
  // give {{ and the last two stand as they are. CR and LF in a value become one blank each, hence
  // the two in "[a  b]".
  const fill_case cases[] = {
      {"fields", "{{name}}: {{title}}", false, "Ann: <b>Chief</b> & \"co\""},
      {"names without case", "{{NAME}} {{Name}}", false, "Ann Ann"},
      {"HTML escaped", "<p>{{title}}</p>", true,
       "<p>&lt;b&gt;Chief&lt;/b&gt; &amp; &quot;co&quot;</p>"},
      {"an empty line left out", "a\nPhone: {{phone}}\nb", false, "a\nb"},
      {"the last line left out", "a\nPhone: {{phone}}", false, "a"},
      {"the first line left out", "{{fax}}\nb\n", false, "b\n"},
      {"one value is enough", "{{phone}} {{name}}\n", false, " Ann\n"},
      {"a line without fields stays empty", "a\n\n{{x}}\nb", false, "a\n\nb"},
      {"escape", "{{{{name}} {{{{{{", false, "{{name}} {{{{"},
      {"not fields", "{{ name }} {{a b}} {{}} {{name", false, "{{ name }} {{a b}} {{}} {{name"},
      {"line ends in values", "[{{multi}}]", false, "[a  b]"},
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(footer_template(c.text, c.html).fill(lookup), c.filled);
  }
  EXPECT_FALSE(footer_template("{{ x }} {{", false).has_fields());
  // An escape alone counts as a field, because fill still has to turn it into two braces.
  EXPECT_TRUE(footer_template("{{{{", false).has_fields());
}

struct from_case {
  const char* header;
  const char* address;
  const char* name;
};

// The addresses and names as Python's email.headerregistry reads them, but
// for two points on purpose: the name of the old "addr (Name)" form is
// taken (Python gives none), and the blanks between two encoded words go
// (Python keeps them, "J\u00f6rg  M\u00fcller").
TEST(sender_of_from, the_first_mailbox_and_its_decoded_name) {
  // The first mailbox wins even when only a later one has a name, and a comma inside quotes does
  // not end it. The underscore in the second encoded word of the J\xc3\xb6rg case is the one blank
  // left between the names. An encoded word in an unknown charset stays as written.
  const from_case cases[] = {
      {"From: Jane Doe <jane@example.com>\r\n", "jane@example.com", "Jane Doe"},
      {"From: \"Doe, Jane\" <jane@example.com>, bob@example.com\r\n", "jane@example.com",
       "Doe, Jane"},
      {"From: bob@example.com, Jane <jane@example.com>\r\n", "bob@example.com", ""},
      {"From: jane@example.com (Jane Doe)\r\n", "jane@example.com", "Jane Doe"},
      {"From: =?utf-8?q?J=C3=B6rg?= =?utf-8?q?_M=C3=BCller?= <j@example.de>\r\n", "j@example.de",
       "J\xc3\xb6rg M\xc3\xbcller"},
      {"From: =?ISO-8859-1?Q?Andr=E9?= Pirard <a@example.be>\r\n", "a@example.be",
       "Andr\xc3\xa9 Pirard"},
      {"From: =?utf-8?b?5pel5pys?= <t@example.jp>\r\n", "t@example.jp", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"From: =?x-unknown?q?abc?= <u@example.com>\r\n", "u@example.com", "=?x-unknown?q?abc?="},
      {"From: Jane\r\n Doe\r\n <jane@example.com>\r\n", "jane@example.com", "Jane Doe"},
      {"From: team: Ann <ann@example.com>, bob@example.com;\r\n", "ann@example.com", "Ann"},
      {"From: \"J\\\"D\\\"\" <jd@example.com>\r\n", "jd@example.com", "J\"D\""},
      {"From: <@relay.example:route@example.com>\r\n", "route@example.com", ""},
      {"From: M\xfcller <m@example.de>\r\n", "m@example.de", "M\xc3\xbcller"},
      {"", "", ""},
  };
  for (const from_case& c : cases) {
    SCOPED_TRACE(c.header);
    const sender_identity id = sender_of_from(c.header);
    EXPECT_EQ(id.address, c.address);
    EXPECT_EQ(id.display_name, c.name);
  }
}

// One filter, read-only, shared by threads: each run's footer is its own
// sender's, however the runs interleave.
TEST(filled_footers, two_senders_on_two_threads) {
  const test::temp_directory dir;
  const std::string footer = dir.path() + "/footer.txt";
  const std::string people = dir.path() + "/people.csv";
  std::FILE* f = std::fopen(footer.c_str(), "w");
  std::fputs("\n-- \n{{name}}\n{{title}}\n", f);
  // Closed before the filter is built, since stdio may hold the text in its buffer until then.
  std::fclose(f);
  f = std::fopen(people.c_str(), "w");
  std::fputs("email,title\njane@example.com,Chief\nbob@example.com,Clerk\n", f);
  std::fclose(f);
  test::recording_log log;
  filter_options options;
  options.plain_footer_file = footer.c_str();
  options.smart_footer = true;
  options.directory_file = people.c_str();
  const filter shared(options, log);
  // Returns void, as ASSERT needs; a failed ASSERT ends this thread's loop and leaves the other
  // running.
  const auto runs = [&shared](const std::string& from, const std::string& expect) {
    const std::string message = "From: " + from + "\nSubject: x\n\nbody\n";
    for (int i = 0; i < 300; ++i) {
      memory_source in(message);
      std::string result;
      string_sink out(result);
      test::recording_log own;  // each thread's own
      ASSERT_EQ(shared.run(in, out, own).status, 0);
      ASSERT_NE(result.find(expect), std::string::npos) << result;
    }
  };
  std::thread jane(runs, "Jane <jane@example.com>", "\n-- \nJane\nChief\n");
  std::thread bob(runs, "Bob <BOB@example.com>", "\n-- \nBob\nClerk\n");
  // Both joins must come before shared goes out of scope, and destroying a thread still joinable
  // would end the program.
  jane.join();
  bob.join();
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace trailmarker
