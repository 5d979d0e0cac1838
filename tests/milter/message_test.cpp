// A message through the milter's steps, against the filter run directly:
// the new body is the filter's body with CR LF line ends, the header edits
// turn the received fields into the filter's, and nothing is sent for a
// message the filter leaves alone.
#include "milter/message.h"

#include <gtest/gtest.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace trailmarker {
namespace {

class null_log final : public log_t {
 public:
  void write(int, const char*, bool, int) override {}
};

// recorder - every edit as a line, the new body whole
class recorder final : public message_editor {
 public:
  std::string edits, body;
  bool refuse_body = false;

  bool change_header(const char* name, int index, const char* value) override {
    // A null value stands for removal; an empty string would still be recorded as a change.
    edits += std::string(value ? "change " : "remove ") + name + " " + std::to_string(index) +
             " [" + (value ? value : "") + "]\n";
    return true;
  }

  bool add_header(const char* name, const char* value) override {
    edits += std::string("add ") + name + " [" + value + "]\n";
    return true;
  }

  bool replace_body(const unsigned char* from, std::size_t n) override {
    // The body may come in several calls, so pieces are appended. A refused piece is recorded too.
    body.append(reinterpret_cast<const char*>(from), n);
    return !refuse_body;
  }
};

// Puts a CR before each LF, "a\n" becoming "a\r\n". The input must have bare LF line ends, since a
// CR already there would be doubled.
std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class message_test : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/milter_message_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    write_file("footer.txt", "\n-- \nplain footer\n");
    write_file("footer.html", "<p>html footer</p>\n");
  }

  void TearDown() override {
    for (const char* f : {"footer.txt", "footer.html"}) unlink((dir + "/" + f).c_str());
    // rmdir succeeds only on an empty directory, so once the two footer files are gone, any
    // leftover spool or temporary file makes the test fail.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in the spool directory";
  }

  void write_file(const char* name, const char* text) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }

  filter_options footers(bool with_html_and_mime) {
    // The options point into these strings, so they are kept in the fixture, where they outlive
    // this call. A second call would replace them under the options returned earlier.
    paths = {dir + "/footer.txt", dir + "/footer.html"};
    filter_options o;
    o.plain_footer_file = paths[0].c_str();
    if (with_html_and_mime) {
      o.html_footer_file = paths[1].c_str();
      o.mime_footer_file = paths[0].c_str();
    }
    return o;
  }

  // feed - the fields (values as a server with or without the leading blank
  // gives them) and the body in pieces of `piece` bytes
  void feed(incoming_message& m, const std::vector<header_field>& fields, const std::string& body,
            std::size_t piece, bool with_leading_space) {
    // A failed ASSERT leaves only feed, not the test that called it. The calls follow the order of
    // a mail transaction: start, each header, end of headers, then the body.
    ASSERT_EQ(m.start(dir.c_str(), with_leading_space).status, EX_OK);
    for (const auto& f : fields) m.header(f.name.c_str(), f.value.c_str());
    m.end_of_headers();
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // The last piece may be shorter: the 14 bytes of "<p>hello</p>\r\n" in pieces of 5 go as 5,
      // 5 and 4.
      m.body(reinterpret_cast<const unsigned char*>(body.data()) + at,
             std::min(piece, body.size() - at));
    }
  }

  // directly - the filter's output for the same message as one LF string
  std::string directly(const filter& f, const std::string& message) {
    std::string out;
    memory_source in(message);
    string_sink sink(out);
    run_options options;
    options.temporary_directory = dir.c_str();
    EXPECT_EQ(f.run(in, sink, log, options).status, EX_OK);
    return out;
  }

  outcome finish(incoming_message& m, const filter& f) {
    run_options options;
    // The filter's temporary files go into the fixture's directory as well, where TearDown notices
    // any that remain.
    options.temporary_directory = dir.c_str();
    return m.finish(f, log, options);
  }

  std::string dir;
  std::vector<std::string> paths;
  null_log log;
};

// A body past the spool's buffers, sent in pieces that split its CR LFs.
TEST_F(message_test, new_body_is_the_filters_with_crlf) {
  filter f(footers(true), log);
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::vector<header_field> fields{{"From", " a@example.org"},
                                         {"Subject", " folded\r\n  subject"},
                                         {"Content-Type", " text/plain; charset=UTF-8"}};
  std::string lf_message =
      "From: a@example.org\nSubject: folded\n  subject\nContent-Type: text/plain; "
      "charset=UTF-8\n\n";
  // The filter works on LF line ends, so the direct run gets the same body without its CRs.
  for (char c : body) {
    if (c != '\r') lf_message += c;
  }
  std::string expected = directly(f, lf_message);
  // The first empty line ends the header block; what follows its two LFs is the body, brought to
  // the CR LF form in which the editor receives it.
  std::string expected_body = crlf(expected.substr(expected.find("\n\n") + 2));
  // Without this check, a footer missing from both runs would let the comparison below pass.
  ASSERT_NE(expected_body.find("plain footer"), std::string::npos);

  for (std::size_t piece : {std::size_t{65535}, std::size_t{4097}}) {
    SCOPED_TRACE(piece);
    // Each piece size gets a new message but the same filter, which carries nothing over from one
    // message to the next.
    incoming_message m;
    feed(m, fields, body, piece, true);
    ASSERT_EQ(finish(m, f).status, EX_OK);
    EXPECT_EQ(m.verdict(), verdict_t::footers_placed);
    recorder r;
    ASSERT_TRUE(m.apply(r));
    EXPECT_EQ(r.edits, "") << "the header block was not left as it came";
    EXPECT_EQ(r.body, expected_body);
    m.discard();
  }
}

// Wrapping: MIME-Version comes new and the new Content-Type after it, as
// the filter writes them; the values carry the server's leading blank only
// where it sends one.
TEST_F(message_test, re_enveloped_header_edits) {
  filter f(footers(true), log);
  const std::string body =
      "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>html</p>\r\n--b--\r\n";
  for (bool with_leading_space : {true, false}) {
    SCOPED_TRACE(with_leading_space);
    std::string blank = with_leading_space ? " " : "";
    incoming_message m;
    feed(m,
         {{"Subject", blank + "alternatives"},
          {"Content-Type", blank + "multipart/alternative; boundary=\"b\""}},
         body, 100, with_leading_space);
    ASSERT_EQ(finish(m, f).status, EX_OK);
    EXPECT_EQ(m.verdict(), verdict_t::re_enveloped);
    recorder r;
    ASSERT_TRUE(m.apply(r));
    std::string edits = "remove Content-Type 1 []\nadd MIME-Version [" + blank +
                        "1.0]\nadd Content-Type [" + blank + "multipart/mixed;\n boundary=\"";
    EXPECT_EQ(r.edits.substr(0, edits.size()), edits) << r.edits;
    EXPECT_NE(r.body.find("Content-Type: multipart/alternative; boundary=\"b\"\r\n"),
              std::string::npos);
    EXPECT_NE(r.body.find("plain footer"), std::string::npos);
  }
}

TEST_F(message_test, unchanged_message_sends_nothing) {
  // This filter has only a plain text footer, and the message is HTML alone, so there is no place
  // for it.
  filter plain_only(footers(false), log);
  incoming_message m;
  feed(m, {{"Content-Type", " text/html"}}, "<p>hello</p>\r\n", 5, true);
  ASSERT_EQ(finish(m, plain_only).status, EX_OK);
  EXPECT_EQ(m.verdict(), verdict_t::unchanged);
  recorder r;
  ASSERT_TRUE(m.apply(r));
  // The joined string is empty only if there was neither a header edit nor a piece of body.
  EXPECT_EQ(r.edits + r.body, "");
}

// What the milter cannot hand on as edits leaves the message as it came:
// a field the spooled block cannot hold, and a message whose only part is a
// signature (the filter drops signatures, leaving nothing of it).
TEST_F(message_test, passed_as_it_came) {
  filter f(footers(true), log);
  for (const header_field& bad : {header_field{"Subject", " a\r\n\r\nB: c"},
                                  header_field{"X", " a\nB: c"}, header_field{"A:B", " c"}}) {
    SCOPED_TRACE(bad.name + bad.value);
    incoming_message m;
    feed(m, {{"From", " a@example.org"}, bad, {"Content-Type", " text/plain"}}, "x\r\n", 10, true);
    EXPECT_NE(m.unfit(), nullptr);
  }
  incoming_message m;
  feed(m, {{"From", " a@example.org"}, {"Content-Type", " application/pgp-signature"}}, "x\r\n", 10,
       true);
  EXPECT_EQ(m.unfit(), nullptr);
  ASSERT_EQ(finish(m, f).status, EX_OK);
  EXPECT_EQ(m.verdict(), verdict_t::unchanged);
  recorder r;
  ASSERT_TRUE(m.apply(r));
  EXPECT_EQ(r.edits + r.body, "");
}

TEST_F(message_test, failures) {
  filter f(footers(true), log);
  {
    incoming_message m;
    feed(m, {{"Subject", " x"}}, "body\r\n", 10, true);
    ASSERT_EQ(finish(m, f).status, EX_OK);
    recorder refusing;
    refusing.refuse_body = true;
    EXPECT_FALSE(m.apply(refusing)) << "a refused body piece is not reported";
  }
  {
    incoming_message m;
    outcome started = m.start((dir + "/missing").c_str(), true);
    EXPECT_EQ(started.status, EX_CANTCREAT);
    EXPECT_EQ(started.text(),
              "cannot create spool file in " + dir + "/missing (No such file or directory)");
    m.header("Subject", " x");
    m.body(reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(finish(m, f).text(), started.text()) << "the first failure is not the one kept";
  }
}

}  // namespace
}  // namespace trailmarker
