// The section walk on its own: what each kind of message gets, as the walk
// reports it and as it writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"

namespace trailmarker {
namespace {

// Sends whole messages through process_section with a plain, an HTML and a MIME footer set, and
// compares the lines the walk reports with what is expected for that kind of message. walked is
// the driver for all tests: it sets up the footers, a fixed seed and, if asked, a report callback,
// then runs the walk and returns the output. It does not reset the fixture, so a test that calls
// it more than once has to call reset_all in between.
struct section_walk : test::fresh_state {
  // walked - the whole message through process_section with the footers set
  std::string walked(const std::string& message, std::vector<std::string>* said = nullptr) {
    walk_footers footers;
    footers.plain = "\n-- \nplain";
    footers.html = "<p>html</p>";
    footers.mime = "mime";
    run_options options;
    // A fixed seed makes the generated boundary the same in each run; without it the comparison of
    // a reported with an unreported run would fail on the boundary alone.
    options.seed = 1;
    if (said != nullptr) {
      // The callback keeps the pointer, so the caller's vector must live until the walk is done.
      // With a null said no callback is set at all, which is the quiet run.
      options.report = [said](const std::string& line) { said->push_back(line); };
    }
    set_input(message);
    walk(footers, options).process_section(true, true, nullptr);
    return output();
  }
};

struct walk_case {
  const char* name;
  const char* message;
  std::vector<std::string> said;
};

TEST_F(section_walk, each_kind_of_message_gets_what_it_should) {
  // Parts are numbered in the order they are met, containers included, so the first part inside a
  // multipart is part 2. The lines come in the order things are decided or written: in the nested
  // case the outer mixed is part 1 but reports last, because its footer part is added after its
  // children. A mixed whose text parts took the footers has no line of its own.
  const walk_case cases[] = {
      {"no MIME at all",
       "Subject: x\n\nHello\n",
       {"part 1 (text/plain (no type)): plain footer placed"}},
      {"mixed with text, HTML and an attachment",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nt\n--b\n"
       "Content-Type: text/html\n\n<p>h</p>\n--b\nContent-Type: image/png\n"
       "Content-Disposition: attachment\n\nAAAA\n--b--\n",
       {"part 2 (text/plain): plain footer placed", "part 3 (text/html): HTML footer placed",
        "part 4 (image/png, attachment): left as it is"}},
      {"alternative: a new envelope with the MIME footer",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nt\n"
       "--b\nContent-Type: text/html\n\n<p>h</p>\n--b--\n",
       {"part 1 (multipart/alternative): wrapped in a new multipart/mixed with the MIME footer",
        "part 2 (text/plain): no footer placed here", "part 3 (text/html): no footer placed here"}},
      {"alternative inside mixed: the MIME footer part at the end of the mixed",
       "Content-Type: multipart/mixed; boundary=m\n\n--m\n"
       "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nt\n"
       "--a--\n--m--\n",
       {"part 2 (multipart/alternative): served by a MIME footer part after it",
        "part 3 (text/plain): no footer placed here",
        "part 1 (multipart/mixed): MIME footer part added at its end"}},
      // The type as it came decides: a signed message is a multipart other
      // than mixed, so the MIME footer serves it.
      {"signed: the signature goes, the type becomes mixed",
       "Content-Type: multipart/signed; boundary=s; protocol=\"application/pgp-signature\"\n\n"
       "--s\nContent-Type: text/plain\n\nt\n--s\nContent-Type: application/pgp-signature\n\n"
       "SIG\n--s--\n",
       {"part 1 (multipart/signed): becomes multipart/mixed, its signature dropped",
        "part 1 (multipart/signed): wrapped in a new multipart/mixed with the MIME footer",
        "part 2 (text/plain): no footer placed here",
        "part 3 (application/pgp-signature): signature dropped"}},
      {"a block it cannot handle passes unchanged",
       "MIME-Version: 2.0\nContent-Type: text/plain\n\nt\n",
       {"part 1 (text/plain): passed through unchanged: header block not understood"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    std::vector<std::string> said;
    const std::string out = walked(c.message, &said);
    EXPECT_EQ(said, c.said);
    // Tells something for the signed message only, the one case whose text contains SIG.
    EXPECT_EQ(out.find("SIG"), std::string::npos);
  }
}

// Reporting changes nothing that is written.
TEST_F(section_walk, reporting_writes_the_same_bytes) {
  const std::string message =
      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nt\n"
      "--b--\n";
  const std::string quiet = walked(message);
  reset_all();
  std::vector<std::string> said;
  EXPECT_EQ(walked(message, &said), quiet);
  // Shows that reporting really was on, so the equal output above means something.
  EXPECT_FALSE(said.empty());
  // The message was wrapped, so the comparison included a generated boundary.
  EXPECT_NE(quiet.find("=_trailmarker_boundary_"), std::string::npos);
}

// Nesting past the bound is passed through unchanged, with one warning.
TEST_F(section_walk, nesting_past_the_bound_passes_unchanged) {
  std::string message;
  // Opens max_nesting_depth + 2 multiparts, each inside the one before and none closed; with a
  // bound of 3, i runs from 0 to 4 and gives five levels. Each level has its own boundary.
  for (int i = 0; i <= max_nesting_depth + 1; ++i) {
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
               std::to_string(i) + "\n";
  }
  message += "Content-Type: text/plain\n\ndeep\n";
  const std::string out = walked(message);
  // Stops the test on an empty log, before its first line is read.
  ASSERT_FALSE(log_lines().empty());
  EXPECT_EQ(log_lines()[0], "warning: MIME nesting too deep");
  EXPECT_EQ(std::count(log_lines().begin(), log_lines().end(), "warning: MIME nesting too deep"),
            1);
  // The innermost text has to survive: giving up on the depth must not lose content.
  EXPECT_NE(out.find("deep\n"), std::string::npos);
  EXPECT_EQ(out.find("-- \nplain"), std::string::npos);  // no footer placed that deep
}

}  // namespace
}  // namespace trailmarker
