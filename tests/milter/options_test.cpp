// The milter's command line: the filter's footer options, the daemon's
// own, and a refusal of anything else.
#include "milter/options.h"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>
#include <vector>

namespace trailmarker {
namespace {

// Runs the parser on a command line the test writes without the program's name. The options hold
// char pointers, as the nullptr checks on footer_charset show, so the strings are static and
// outlive the call. The next call replaces them: check what one parse gave before parsing again.
std::string parse(std::vector<std::string> args, milter_options& o) {
  static std::vector<std::string> kept;
  kept = std::move(args);
  kept.insert(kept.begin(), "trailmarker-milter");
  static std::vector<char*> argv;
  argv.clear();
  // The pointers are taken after the insert at the front, which moves the strings. A short string
  // can keep its characters inside the object, so a pointer taken earlier could be left dangling.
  for (auto& a : kept) argv.push_back(a.data());
  // The null ends argv as it does for main and is not counted: with no arguments, argc is 1 and
  // argv has two entries.
  argv.push_back(nullptr);
  return parse_milter_options(static_cast<int>(kept.size()), argv.data(), o);
}

// One milter_options goes through all the parses, so the test also shows that each parse starts
// from the defaults and leaves nothing of the one before.
TEST(milter_options, every_option) {
  milter_options o;
  ASSERT_EQ(parse({}, o), "");
  EXPECT_STREQ(o.socket, default_socket);
  EXPECT_STREQ(o.spool_directory, default_spool_directory);
  EXPECT_FALSE(o.foreground || o.accept_on_failure || o.show_version);

  // -H fills mime_footer_file and sets html_mime_footer, which tells that the file is HTML. There
  // is one such field for both kinds of MIME footer.
  ASSERT_EQ(parse({"-p", "p.txt", "-h", "h.html", "-H", "m.html", "-s", "-l", "inet:8899@127.0.0.1",
                   "-u", "trailmarker", "-d", "/spool", "-f", "-a"},
                  o),
            "");
  EXPECT_STREQ(o.footers.plain_footer_file, "p.txt");
  EXPECT_STREQ(o.footers.html_footer_file, "h.html");
  EXPECT_STREQ(o.footers.mime_footer_file, "m.html");
  EXPECT_TRUE(o.footers.html_mime_footer && o.footers.smart_footer);
  EXPECT_STREQ(o.socket, "inet:8899@127.0.0.1");
  EXPECT_STREQ(o.user, "trailmarker");
  EXPECT_STREQ(o.spool_directory, "/spool");
  EXPECT_TRUE(o.foreground && o.accept_on_failure);

  // -P writes the same field as -H and must also clear the flag, or the plain text in m.txt would
  // be taken for HTML.
  ASSERT_EQ(parse({"-H", "m.html", "-P", "m.txt"}, o), "");
  EXPECT_STREQ(o.footers.mime_footer_file, "m.txt") << "the last of -P and -H does not win";
  EXPECT_FALSE(o.footers.html_mime_footer);
  for (const char* version : {"-V", "--version"}) {
    ASSERT_EQ(parse({version}, o), "");
    EXPECT_TRUE(o.show_version && !o.show_help);
  }
  // What the command line filter takes for signed mail and footer charsets.
  ASSERT_EQ(parse({"-p", "p.txt", "--signed=wrap", "--footer-charset", "latin1"}, o), "");
  // The two long options are given in both spellings, the value after an equals sign and the value
  // as the next argument.
  EXPECT_EQ(o.footers.signed_mail, signed_handling::wrap);
  EXPECT_STREQ(o.footers.footer_charset, "latin1");
  ASSERT_EQ(parse({"-p", "p.txt", "--place=above-quote"}, o), "");
  EXPECT_EQ(o.footers.place, footer_place::above_quote);
  ASSERT_EQ(parse({"-p", "p.txt"}, o), "");
  // The wrap and latin1 of the earlier parse are gone: strip is the default, and a null charset
  // means none was named.
  EXPECT_EQ(o.footers.signed_mail, signed_handling::strip);
  EXPECT_EQ(o.footers.footer_charset, nullptr);
  EXPECT_EQ(o.footers.directory_file, nullptr);
  // A directory: one the daemon cannot use is its configuration's fault (78).
  ASSERT_EQ(parse({"-p", "p.txt", "--directory=ldap://127.0.0.1/ou=p?cn?sub?(mail=%s)"}, o), "");
  // The value is all that follows the first equals sign. The URL holds two more, in ou=p and
  // mail=%s, and must not be cut at them.
  EXPECT_STREQ(o.footers.directory_file, "ldap://127.0.0.1/ou=p?cn?sub?(mail=%s)");
  EXPECT_EQ(o.footers.directory_failure_status, EX_CONFIG);
  EXPECT_EQ(o.footers.place, footer_place::end);
  ASSERT_EQ(parse({"--help"}, o), "");
  EXPECT_TRUE(o.show_help);
  ASSERT_EQ(parse({"-c", "/etc/trailmarker/policy", "-a"}, o), "");
  EXPECT_STREQ(o.policy_file, "/etc/trailmarker/policy");
  // -a is accept_on_failure, as in the long command line above, and must not be taken for a short
  // form of --audit.
  EXPECT_FALSE(o.audit);
  ASSERT_EQ(parse({"-c", "/etc/trailmarker/policy", "--audit"}, o), "");
  EXPECT_TRUE(o.audit);
  // The skip rules, as the command line filter takes them.
  ASSERT_EQ(
      parse({"-p", "p.txt", "--skip=replies", "--skip-header=X-A:.", "--skip-header", "B:^x"}, o),
      "");
  EXPECT_TRUE(o.footers.skip_replies && !o.footers.skip_auto_generated);
  // Unlike the footer files, where the last one wins, each --skip-header adds a rule, kept in the
  // order given.
  EXPECT_EQ(o.footers.skip_headers, (std::vector<std::string>{"X-A:.", "B:^x"}));
}

TEST(milter_options, refused) {
  milter_options o;
  EXPECT_EQ(parse({"-x"}, o), "unrecognised commandline option -x");
  EXPECT_EQ(parse({"--nonsense"}, o), "unrecognised commandline option --nonsense");
  // -f takes no value, so -p is read as an option of its own, and it is the last argument with
  // nothing after it.
  EXPECT_EQ(parse({"-f", "-p"}, o), "commandline option missing its argument: -p");
  EXPECT_EQ(parse({"-s", "-c"}, o), "commandline option missing its argument: -c");
  EXPECT_EQ(parse({"-f", "extra"}, o), "unexpected commandline argument extra");
  for (const char* footer : {"-p", "-h", "-P", "-H"}) {
    SCOPED_TRACE(footer);
    EXPECT_EQ(parse({"-c", "policy", footer, "f.txt"}, o),
              "footer options and a policy file both given");
  }
  // -s names no file but is a footer option all the same, and its place before -c makes no
  // difference.
  EXPECT_EQ(parse({"-s", "-c", "policy"}, o), "footer options and a policy file both given");
  for (const char* footer : {"--signed=skip", "--footer-charset=latin1", "--skip=replies",
                             "--skip-header=X:.", "--directory=d.csv", "--place=end"}) {
    SCOPED_TRACE(footer);
    // It counts that the option was given, not what it changes: --place=end asks for the default
    // and is still refused beside a policy.
    EXPECT_EQ(parse({"-c", "policy", footer}, o), "footer options and a policy file both given");
  }
  EXPECT_EQ(parse({"--signed=keep", "-p", "f.txt"}, o),
            "unknown --signed choice (strip, wrap or skip): keep");
  EXPECT_EQ(parse({"--place=top", "-p", "f.txt"}, o),
            "unknown --place choice (end or above-quote): top");
  EXPECT_EQ(parse({"-p", "f.txt", "--signed"}, o),
            "commandline option missing its argument: --signed");
  // An empty value after the equals sign is not a missing argument, so it gets a message of its
  // own.
  EXPECT_EQ(parse({"-p", "f.txt", "--footer-charset="}, o),
            "a charset name is needed after --footer-charset");
  // One unknown word refuses the whole list, and the message repeats the list as given, not just
  // the word bounces.
  EXPECT_EQ(parse({"-p", "f.txt", "--skip=auto-generated,bounces"}, o),
            "unknown --skip choice (auto-generated, replies, or both with a comma) "
            "auto-generated,bounces");
}

}  // namespace
}  // namespace trailmarker
