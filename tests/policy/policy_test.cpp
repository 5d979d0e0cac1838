// The policy: which sender's mail gets which set, internal and outgoing
// mail, parse errors by line, the footer files checked at load.
#include "policy/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "filter/exceptions.h"

namespace trailmarker {
namespace {

// Parses a policy that has to be valid. The path given is not read; it is the base for relative
// names, so plain=a.txt becomes /etc/trailmarker/a.txt in the expected values. A function that
// returns a value cannot use ASSERT_TRUE, hence the abort when there is no policy to return.
policy parsed(std::string_view text) {
  std::string error;
  auto p = parse_policy(text, "/etc/trailmarker/policy", error);
  EXPECT_TRUE(p) << error;
  if (!p) std::abort();
  return *p;
}

// choice - the chosen set's name or "none", then the reason
std::string choice(const policy& p, const message_facts& facts, bool check_outgoing = false) {
  // The outgoing check is off unless a test asks for it, so most tests need not say how a message
  // came in.
  decision d = decide(p, facts, check_outgoing);
  return (d.footers ? d.footers->name : "none") + " | " + d.reason;
}

constexpr std::string_view rules = R"(# sets first, then who gets which
set a      plain=a/footer.txt html=a/footer.html
set b      dir=b smart
set lab    mime-html=/srv/lab.html
set idn    plain=idn.txt
set ja     plain=ja.txt
set quoted plain=quoted.txt
set rest   plain=rest.txt
set lit    plain=lit.txt

sender a.example              a
sender .b.example             b
sender .lab.b.example         lab
sender CEO@b.example          none
sender news.a.example         none
sender xn--bcher-kva.example  idn
sender xn--wgv71a119e.example ja
sender "Mr.X"@a.example       quoted
sender [192.0.2.1]            lit
default rest
internal a.example .b.example
)";

// One message and the beginning of the answer expected for it. A short want such as "a |" checks
// the set alone, a longer one the reason too.
struct match_case {
  const char* name;
  std::string_view sender;
  std::vector<std::string> recipients;
  std::string_view want;  // the start of choice()
};

// Runs decide over addresses in many spellings. An exact address goes before a domain, and among
// the .domain rules the longest match wins: host.lab.b.example fits both .b.example and
// .lab.b.example and gets lab. Case, angle brackets, a trailing dot, a source route and quotes
// round the local part do not change the match.
TEST(decide, sender_rules_and_internal_recipients) {
  const policy p = parsed(rules);
  const std::vector<std::string> out = {"someone@elsewhere.example"};
  // A malformed sender is no error; it falls to the default, and the reason says so. A malformed
  // recipient counts as outside, so the footer is placed. The check for internal recipients comes
  // before the one for the null sender, as the reason for internal mail from <> shows. An empty
  // recipient list is not taken as all internal, though no recipient in it is outside.
  const match_case cases[] = {
      {"sender domain", "x@a.example", out,
       "a | footer set 'a': sender rule 'a.example' (line 11)"},
      {"a domain alone leaves its subdomains to the default", "x@mail.a.example", out, "rest |"},
      {".domain takes the domain itself", "x@b.example", out, "b | footer set 'b': sender rule"},
      {".domain takes its subdomains", "x@deep.mail.b.example", out, "b |"},
      {"the longest parent wins", "x@host.lab.b.example", out, "lab |"},
      {"the domain itself under a longer .parent", "x@lab.b.example", out, "lab |"},
      {"address beats domain", "ceo@b.example", out, "none | no footer: sender rule 'CEO@b"},
      {"a domain set to none", "x@news.a.example", out, "none | no footer: sender rule 'news"},
      {"default", "x@c.example", out, "rest | footer set 'rest': default (line 20)"},
      {"domain case", "X@A.EXAMPLE", out, "a |"},
      {"local part case", "Ceo@B.Example", out, "none |"},
      {"angle brackets", "<x@a.example>", out, "a |"},
      {"blanks round the brackets", "  <x@a.example> ", out, "a |"},
      {"trailing dot", "x@a.example.", out, "a |"},
      {"source route", "<@relay.example:x@a.example>", out, "a |"},
      {"address literal", "x@[192.0.2.1]", out, "lit |"},
      {"quoted local part equals its plain form", "mr.x@a.example", out, "quoted |"},
      {"and its quoted form too", "\"MR.X\"@a.example", out, "quoted |"},
      {"quoted local part holding an @", "\"x@y\"@a.example", out, "a |"},
      {"A-label in upper case", "x@XN--BCHER-KVA.example", out, "idn |"},
      {"U-label becomes its A-label",
       "x@b\xc3\xbc"
       "cher.example",
       out, "idn |"},
      {"U-label of three characters", "x@\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.example", out,
       "ja |"},
      {"null sender", "<>", out, "none | no footer: null sender"},
      {"null sender, empty", "", out, "none | no footer: null sender"},
      {"no domain", "postmaster", out,
       "rest | footer set 'rest': default (line 20); sender "
       "address malformed: no domain"},
      {"empty domain", "x@", out, "rest |"},
      {"empty label", "x@a..example", out, "rest |"},
      {"unbalanced bracket", "<x@a.example", out, "rest |"},
      {"blank in the local part", "x y@a.example", out, "rest |"},
      {"domain not UTF-8", "x@\xff.example", out, "rest |"},
      {"unclosed quote", "\"x@a.example", out, "rest |"},
      {"byte 255 in a local part is allowed", "\xff@a.example", out, "a |"},
      {"all recipients internal",
       "x@a.example",
       {"y@a.example", "z@mail.b.example"},
       "none | no footer: internal recipients"},
      {"internal in any case and with brackets", "x@a.example", {"<Y@A.Example>"}, "none |"},
      {"one recipient outside", "x@a.example", {"y@a.example", "z@c.example"}, "a |"},
      {"a subdomain of an exact internal domain is outside",
       "x@a.example",
       {"y@mail.a.example"},
       "a |"},
      {"a malformed recipient is outside", "x@a.example", {"y@a.example", "postmaster"}, "a |"},
      {"internal mail from the null sender", "<>", {"y@a.example"}, "none | no footer: internal"},
      {"no recipients", "x@a.example", {}, "a |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message_facts facts;
    facts.sender = c.sender;
    facts.recipients = c.recipients;
    // Just as much of the answer is compared as want holds. An answer shorter than want stays
    // whole and so fails to match.
    EXPECT_EQ(choice(p, facts).substr(0, c.want.size()), c.want);
  }
}

// A sender without a rule and a default of none both end without a footer, and the reasons tell
// them apart.
TEST(decide, without_default_or_with_default_none) {
  message_facts facts;
  facts.sender = "x@c.example";
  facts.recipients = {"y@d.example"};
  EXPECT_EQ(choice(parsed("set a plain=a\nsender a.example a\n"), facts),
            "none | no footer: no rule for the sender");
  EXPECT_EQ(choice(parsed("set a plain=a\ndefault none\n"), facts),
            "none | no footer: default (line 2) chooses none");
  // The null sender gets no footer even where the policy has a default, as the table above shows.
  // A rule written for <> itself is what gives it one.
  facts.sender = "<>";
  EXPECT_EQ(choice(parsed("set a plain=a\nsender <> a\n"), facts),
            "a | footer set 'a': sender rule '<>' (line 2)");
}

// Checks how a set is turned into the filter's command line. dir=b stands for three options:
// footer.txt as -p, footer.html as -h and footer.txt again as -P. A relative name is put under the
// policy's directory, while /srv/lab.html stays as written.
TEST(decide, the_set_as_filter_options) {
  const policy p = parsed(rules);
  message_facts facts;
  facts.recipients = {"y@c.example"};
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"x@a.example",
       {"-p", "/etc/trailmarker/a/footer.txt", "-h", "/etc/trailmarker/a/footer.html"}},
      {"x@b.example",
       {"-p", "/etc/trailmarker/b/footer.txt", "-h", "/etc/trailmarker/b/footer.html", "-P",
        "/etc/trailmarker/b/footer.txt", "-s"}},
      {"x@lab.b.example", {"-H", "/srv/lab.html"}},
  };
  for (const auto& [sender, options] : cases) {
    SCOPED_TRACE(sender);
    facts.sender = sender;
    decision d = decide(p, facts, false);
    // footers is an optional, so the test stops here before it is dereferenced without a value.
    ASSERT_TRUE(d.footers);
    EXPECT_EQ(d.footers->filter_options(), options);
  }
  // Later options replace earlier ones, as on the filter's command line.
  auto later = parsed("set x dir=d mime-html=m.html smart=yes smart=no plain=p.txt\ndefault x\n");
  facts.sender = "x@c.example";
  // dir=d first fills the plain, HTML and MIME files. mime-html then takes the MIME place, so -H
  // appears and -P does not; plain=p.txt replaces d/footer.txt, and smart=no takes back smart=yes.
  // What is left of dir is the HTML file.
  EXPECT_EQ(decide(later, facts, false).footers->filter_options(),
            (std::vector<std::string>{"-p", "/etc/trailmarker/p.txt", "-h",
                                      "/etc/trailmarker/d/footer.html", "-H",
                                      "/etc/trailmarker/m.html"}));
  // The files' charset goes to the filter as its long option.
  auto latin1 = parsed("set x plain=p.txt charset=latin1 smart\ndefault x\n");
  // The charset name is passed on as the policy writes it, after the short options.
  EXPECT_EQ(
      decide(latin1, facts, false).footers->filter_options(),
      (std::vector<std::string>{"-p", "/etc/trailmarker/p.txt", "-s", "--footer-charset=latin1"}));
  // Signed mail: the filter's default is left unsaid; the last choice holds.
  for (const auto& [options, last] :
       {std::pair<const char*, const char*>{"signed=wrap", "--signed=wrap"},
        {"signed=wrap signed=skip", "--signed=skip"},
        {"signed=skip signed=strip", "-s"},
        // Where the footer goes: likewise.
        {"place=above-quote", "--place=above-quote"},
        {"place=above-quote place=end", "-s"}}) {
    SCOPED_TRACE(options);
    auto set = parsed("set x plain=p.txt smart " + std::string(options) + "\ndefault x\n");
    // The sets have smart so that there is a known last option when nothing follows it. A choice
    // that ends at the default, as in signed=skip signed=strip, adds no option, and -s stays last.
    EXPECT_EQ(decide(set, facts, false).footers->filter_options().back(), last);
  }
  // The directory goes to the filter, and with fields_sender=envelope the
  // envelope sender too.
  auto fields = parsed(
      "set x plain=p.txt directory=people.csv\n"
      "set y plain=p.txt directory=/srv/people.csv fields_sender=envelope\n"
      "set z plain=p.txt fields_sender=envelope fields_sender=from\n"
      "sender y.example y\nsender z.example z\ndefault x\n");
  // The sender is still the one of domain c.example, which has no rule, so the default set x
  // applies. It leaves fields_sender out, and no --sender option appears.
  EXPECT_EQ(decide(fields, facts, false).footers->filter_options(),
            (std::vector<std::string>{"-p", "/etc/trailmarker/p.txt",
                                      "--directory=/etc/trailmarker/people.csv"}));
  facts.sender = "<ann@y.example>";
  // The envelope sender is handed to filter_options by the caller and comes out as it was given,
  // angle brackets included.
  EXPECT_EQ(decide(fields, facts, false).footers->filter_options(facts.sender),
            (std::vector<std::string>{"-p", "/etc/trailmarker/p.txt", "--directory=/srv/people.csv",
                                      "--sender=<ann@y.example>"}));
  facts.sender = "ann@z.example";
  // In set z the later fields_sender=from undoes envelope, so the sender handed in is not used: -p
  // and its file are the two entries.
  EXPECT_EQ(decide(fields, facts, false).footers->filter_options(facts.sender).size(), 2u);
  // An LDAP URL stands as written; its settings are the milter's.
  auto ldap = parsed(
      "set x plain=p.txt directory=ldap://h:389/ou=p?cn?sub?(mail=%s) directory_failure=defer\n"
      "  directory_timeout=5 directory_cache=0\ndefault x\n");
  // A reference into the policy, valid as long as ldap lives. The set was written over two lines;
  // the indented second one continues the first.
  const footer_set& set = ldap.footer_sets().front();
  // The URL is not put under the policy's directory as people.csv was, and the equals signs inside
  // it do not cut it short.
  EXPECT_EQ(set.directory, "ldap://h:389/ou=p?cn?sub?(mail=%s)");
  EXPECT_TRUE(set.defer_on_directory_failure);
  EXPECT_EQ(set.directory_timeout, 5);
  // Zero is a valid value for the cache, whereas directory_timeout=0 is refused, as the table of
  // errors shows.
  EXPECT_EQ(set.directory_cache, 0);
}

// at_noon - a day's local noon, the way the server's clock would stand
std::time_t at(int year, int month, int day, int hour = 12, int minute = 0) {
  // struct tm counts years from 1900 and months from 0, so December 2027 is stored as 127 and 11.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  // A negative value lets mktime find out whether summer time is in force on that day. With 0, a
  // time in summer could come back an hour off in a zone that has it.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

constexpr std::string_view campaign_rules =
    R"(set xmas   plain=xmas.txt from=2027-12-01 until=2027-12-31
set spring plain=spring.txt from=2028-03-01
set summer plain=summer.txt until=2027-08-31
set a      plain=a.txt
sender .a.example    xmas,a
sender b.example     xmas,spring,none
sender c.example     summer
sender d.example     xmas
default spring,summer
)";

// One moment and the full answer for it, so that the sets passed over are checked as well as the
// one chosen.
struct window_case {
  const char* name;
  std::string_view sender;
  std::time_t when;
  std::string_view want;  // the whole of choice()
};

// Sets the moment in facts.when, so the result does not depend on the day the test runs. The
// window's edges are tried to the minute: at 23:59 on 30 November xmas is still closed, and at
// 00:01 on 1 December it is open.
TEST(decide, campaign_days_and_the_first_open_set) {
  const policy p = parsed(campaign_rules);
  // For b.example on 1 February 2028, xmas ended on 31 December and spring starts on 1 March, so
  // none is reached and both closed sets are named in the list's order. In 2031 spring is open, as
  // it has no last day, and the reason names xmas alone. A list with nothing open gives no footer;
  // it does not fall through to the default.
  const window_case cases[] = {
      {"before the window: the next in the list", "x@a.example", at(2027, 11, 30, 23, 59),
       "a | footer set 'a': sender rule '.a.example' (line 5); not open: 'xmas'"},
      {"the first day, just after midnight", "x@mail.a.example", at(2027, 12, 1, 0, 1),
       "xmas | footer set 'xmas': sender rule '.a.example' (line 5)"},
      {"the last day is included", "x@a.example", at(2027, 12, 31, 23, 59),
       "xmas | footer set 'xmas': sender rule '.a.example' (line 5)"},
      {"after the window", "x@a.example", at(2028, 1, 1, 0, 0),
       "a | footer set 'a': sender rule '.a.example' (line 5); not open: 'xmas'"},
      {"none in a list is always open", "x@b.example", at(2028, 2, 1),
       "none | no footer: sender rule 'b.example' (line 6) chooses none; not open: 'xmas', "
       "'spring'"},
      {"from= alone opens for good", "x@b.example", at(2031, 6, 1),
       "spring | footer set 'spring': sender rule 'b.example' (line 6); not open: 'xmas'"},
      {"until= alone", "x@c.example", at(2027, 8, 31),
       "summer | footer set 'summer': sender rule 'c.example' (line 7)"},
      {"a single closed set gives none", "x@c.example", at(2027, 9, 1),
       "none | no footer: sender rule 'c.example' (line 7): no footer set open ('summer')"},
      {"a whole list closed", "x@e.example", at(2027, 9, 15),
       "none | no footer: default (line 9): no footer set open ('spring', 'summer')"},
      {"the default's list", "x@e.example", at(2027, 7, 1),
       "summer | footer set 'summer': default (line 9); not open: 'spring'"},
      {"a single set inside its days", "x@d.example", at(2027, 12, 1),
       "xmas | footer set 'xmas': sender rule 'd.example' (line 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message_facts facts;
    facts.sender = c.sender;
    facts.recipients = {"y@z.example"};
    facts.when = c.when;
    EXPECT_EQ(choice(p, facts), c.want);
  }
}

// The same moment is decided on in three time zones. What is compared is the local calendar day,
// not the number of seconds.
TEST(decide, days_are_those_of_the_server_time_zone) {
  // 2027-12-01 04:00 UTC is still 30 November at five hours west, already
  // 1 December at nine hours east.
  const std::time_t when = 1827633600;
  const policy p = parsed(campaign_rules);
  message_facts facts;
  facts.sender = "x@a.example";
  facts.recipients = {"y@z.example"};
  facts.when = when;
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv below may change or free the string that getenv points to.
  const std::string before = saved != nullptr ? saved : "";
  // In these TZ strings a positive number lies west of UTC. EST5 makes it 23:00 on 30 November, so
  // xmas is closed and the list goes on to a; JST-9 makes it 13:00 on 1 December and UTC0 04:00,
  // so xmas is open.
  for (const auto& [zone, set] :
       {std::pair<const char*, const char*>{"EST5", "a"}, {"JST-9", "xmas"}, {"UTC0", "xmas"}}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ at once; not every conversion to local time reads the
    // variable again.
    tzset();
    decision d = decide(p, facts, false);
    ASSERT_TRUE(d.footers);
    EXPECT_EQ(d.footers->name, set);
  }
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    // A TZ that was not set is removed again. An empty one would mean UTC and not the system's
    // zone, which could change later tests that work with local days.
    unsetenv("TZ");
  }
  tzset();
}

// replies=skip belongs to the set quiet alone, while the skip lines hold for every set of the
// policy. So a reply from a.example gets its footer and one from q.example does not.
constexpr std::string_view exception_rules_text = R"(set a plain=a.txt
set quiet plain=q.txt replies=skip
sender .a.example a
sender q.example quiet
skip auto-generated
skip header X-No-Footer .
skip header x-mailer ^Campaign[0-9]+$
)";

// A header block as it might stand at the top of a message, and the reason expected for leaving
// the footer out.
struct exception_case {
  const char* name;
  std::string_view sender;
  std::string_view block;
  std::string_view reason;  // empty: the footer is placed
};

// The skip rules go from the policy to the set, through the filter's options
// to the library, which decides on the message's top-level header block.
TEST(decide, skip_rules_reach_the_filter_and_decide_on_the_header_block) {
  // decide itself does not look at the header block. It hands out a set that carries the skip
  // rules, and the rules are applied to the block afterwards.
  const policy p = parsed(exception_rules_text);
  const exception_case cases[] = {
      {"plain mail", "x@a.example", "From: x@a.example\nSubject: hi\n", ""},
      {"Auto-Submitted: no is a person", "x@a.example", "Auto-Submitted: no\n", ""},
      {"Auto-Submitted, any case", "x@a.example", "auto-submitted:  Auto-Replied (vacation)\n",
       "auto-generated (Auto-Submitted: auto-replied)"},
      {"Auto-Submitted after a comment", "x@a.example", "Auto-Submitted: (x) auto-generated\n",
       "auto-generated (Auto-Submitted: auto-generated)"},
      {"an odd token is not echoed", "x@a.example", "Auto-Submitted: <evil>\n",
       "auto-generated (Auto-Submitted)"},
      {"Precedence: bulk", "x@a.example", "Precedence: bulk\n",
       "auto-generated (Precedence: bulk)"},
      {"Precedence: junk", "x@a.example", "Precedence: JUNK\n",
       "auto-generated (Precedence: junk)"},
      {"Precedence: list", "x@a.example", "Precedence: list\n",
       "auto-generated (Precedence: list)"},
      {"Precedence: first-class is a person", "x@a.example", "Precedence: first-class\n", ""},
      {"List-Id", "x@a.example", "Subject: x\nList-Id: <l.a.example>\n",
       "auto-generated (List-Id)"},
      {"List-Unsubscribe", "x@a.example", "List-Unsubscribe: <mailto:u@a.example>\n",
       "auto-generated (List-Unsubscribe)"},
      {"a delivery report", "x@a.example",
       "Content-Type: multipart/report; report-type=delivery-status;\n boundary=b\n",
       "auto-generated (multipart/report)"},
      {"a report nested lower is not looked at", "x@a.example",
       "Content-Type: multipart/mixed; boundary=b\n", ""},
      {"CR LF line ends", "x@a.example", "Subject: x\r\nPrecedence: bulk\r\n",
       "auto-generated (Precedence: bulk)"},
      {"a reply gets the footer where the set adds", "x@a.example", "In-Reply-To: <m@a>\n", ""},
      {"In-Reply-To under replies=skip", "x@q.example", "In-Reply-To: <m@a>\n",
       "a reply (In-Reply-To)"},
      {"References under replies=skip", "x@q.example", "references: <m@a>\n",
       "a reply (References)"},
      {"a header rule, any name case", "x@a.example", "x-no-footer: 1\n",
       "header X-No-Footer matches '.'"},
      {"a header rule needs a value that matches", "x@a.example", "X-No-Footer:\n", ""},
      {"an anchored expression, folded value", "x@q.example", "X-Mailer:\n Campaign42\n",
       "header x-mailer matches '^Campaign[0-9]+$'"},
      {"the expression's case as written", "x@q.example", "X-Mailer: campaign42\n", ""},
      {"a field of the body is not a header", "x@a.example", "Subject: x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message_facts facts;
    facts.sender = c.sender;
    facts.recipients = {"y@z.example"};
    decision d = decide(p, facts, false);
    ASSERT_TRUE(d.footers);
    const footer_set& set = *d.footers;
    // Built from the three fields of the set, so a rule lost between the policy and the set shows
    // up as a missing reason.
    const exception_rules skip(set.skip_auto_generated, set.skip_replies, set.skip_headers);
    EXPECT_EQ(skip.reason(c.block), c.reason);
  }
  // And as the wrapper hands them to the command line.
  message_facts facts;
  facts.sender = "x@q.example";
  facts.recipients = {"y@z.example"};
  // The sender is in the set quiet, which has all three kinds of rule: its own replies=skip and
  // the policy's two kinds.
  const std::vector<std::string> options = decide(p, facts, false).footers->filter_options();
  // The skip options come last, so the final three entries are compared. Automatic mail and
  // replies share one option with a comma, and each header rule has its own, the name and
  // expression joined by a colon.
  EXPECT_EQ(
      std::vector<std::string>(options.end() - 3, options.end()),
      (std::vector<std::string>{"--skip=auto-generated,replies", "--skip-header=X-No-Footer:.",
                                "--skip-header=x-mailer:^Campaign[0-9]+$"}));
}

TEST(parse_policy, a_leap_day_is_a_day) {
  const policy p = parsed("set a plain=a from=2028-02-29 until=2028-02-29\ndefault a\n");
  // The day is kept as the number YYYYMMDD, so that a later day is a larger number. 2028 is a leap
  // year; the same day in 2027 is refused in the table of errors. from= and until= on one day make
  // a window of that day.
  EXPECT_EQ(p.footer_sets()[0].open_from, 20280229);
}

// Enforcing is the default, and mode enforce merely says so. The mode line may stand before the
// sets.
TEST(decide, mode_audit_is_told) {
  EXPECT_FALSE(parsed("set a plain=a\n").audit());
  EXPECT_FALSE(parsed("set a plain=a\nmode enforce\n").audit());
  EXPECT_TRUE(parsed("mode audit\nset a plain=a\n").audit());
}

// The indented line goes on with the networks of the line before. An address without a prefix
// length stands for itself alone, and any one of the outgoing rules is enough to make a message
// outgoing.
constexpr std::string_view outgoing_rules = R"(set a plain=a
default a
outgoing authenticated
outgoing network 192.0.2.0/24 10.1.2.3
   2001:db8::/32 [::1]/128
outgoing daemon ORIGINATING submission
)";

// How a message came in, and whether the rules above call it outgoing.
struct outgoing_case {
  const char* name;
  bool authenticated;
  std::string_view client;  // "" unknown
  std::string_view daemon;
  bool outgoing;
};

TEST(decide, only_outgoing_mail_when_asked) {
  // The second policy has a set and a default but no outgoing line. It stands for one that would
  // choose a footer and yet calls no mail outgoing.
  const policy p = parsed(outgoing_rules);
  const policy nothing_outgoing = parsed("set a plain=a\ndefault a\n");
  EXPECT_TRUE(p.defines_outgoing());
  EXPECT_FALSE(nothing_outgoing.defines_outgoing());
  // A /24 compares the first 24 bits, so the address ending in 2.77 is inside and the one in 3.1
  // is not. An IPv4 address mapped into IPv6 is held against the IPv4 networks, and the mail
  // server's IPv6: prefix is dropped before parsing. Listener names are compared with their case,
  // unlike domains.
  const outgoing_case cases[] = {
      {"authenticated", true, "203.0.113.1", "smtpd", true},
      {"in an IPv4 network", false, "192.0.2.77", "smtpd", true},
      {"one listed IPv4 address", false, "10.1.2.3", "", true},
      {"next to it", false, "10.1.2.4", "", false},
      {"outside the IPv4 networks", false, "192.0.3.1", "smtpd", false},
      {"in an IPv6 network", false, "2001:DB8:1::5", "", true},
      {"outside the IPv6 networks", false, "2001:db9::1", "", false},
      {"IPv6 loopback, listed with brackets", false, "::1", "", true},
      {"IPv4-mapped IPv6 in an IPv4 network", false, "::ffff:192.0.2.9", "", true},
      {"the mail server's IPv6: form", false, "IPv6:2001:db8::1", "", true},
      {"listed listener", false, "", "ORIGINATING", true},
      {"listener names keep their case", false, "", "originating", false},
      {"nothing known", false, "", "", false},
      {"inbound from the Internet", false, "198.51.100.7", "smtp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message_facts facts;
    facts.sender = "x@a.example";
    facts.recipients = {"y@c.example"};
    facts.authenticated = c.authenticated;
    // An unknown client is left unset. An empty string is no address, so parsing it would stop the
    // test at the next line.
    if (!c.client.empty()) {
      facts.client = parse_ip_address(c.client);
      ASSERT_TRUE(facts.client);
    }
    facts.daemon_name = c.daemon;
    decision d = decide(p, facts, true);
    EXPECT_EQ(d.footers.has_value(), c.outgoing) << d.reason;
    if (!c.outgoing) {
      // A search from the end limited to position 0 can match at the start alone, which makes this
      // a test for the prefix.
      EXPECT_EQ(d.reason.rfind("no footer: not outgoing (", 0), 0u) << d.reason;
    }
    EXPECT_TRUE(decide(p, facts, false).footers) << "without the check, all mail is outgoing";
    // With the check on, a policy without outgoing rules gives no footer to any of these messages,
    // not even the authenticated one.
    EXPECT_FALSE(decide(nothing_outgoing, facts, true).footers);
  }
}

TEST(parse_ip_address, forms) {
  // Builds the expected address from its leading bytes, and the rest must be zero. A group is two
  // bytes, so 1:: is written as 0, 1 and :: as an empty list.
  auto v6 = [](std::initializer_list<int> b) {
    ip_address a;
    a.v6 = true;
    std::size_t i = 0;
    for (int x : b) a.bytes[i++] = static_cast<std::uint8_t>(x);
    return a;
  };
  ip_address v4;
  // An IPv4 address uses the first four bytes of the same array, and the v6 flag tells the two
  // kinds apart.
  v4.bytes = {192, 0, 2, 255};
  EXPECT_EQ(parse_ip_address("192.0.2.255"), v4);
  EXPECT_EQ(parse_ip_address("::1"), v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_ip_address("1::"), v6({0, 1}));
  EXPECT_EQ(parse_ip_address("::"), v6({}));
  // Brackets are dropped and hex digits read in either case. A short group is filled from the
  // left, so aB gives the bytes 0 and 0xab.
  EXPECT_EQ(parse_ip_address("[FE80::aB:1]"),
            v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}));
  // Dotted digits at the end stand for the last two groups: six groups are 12 bytes, and the four
  // numbers make it 16.
  EXPECT_EQ(parse_ip_address("1:2:3:4:5:6:1.2.3.4"),
            v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}));
  // Among these are a number with a leading zero, which some parsers read as octal; a double colon
  // beside eight written groups, where it would stand for nothing; two double colons, whose
  // lengths could not be told; dotted digits that are not at the end; and a zone name after a
  // percent sign.
  for (std::string_view bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 x", "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9", "1::2::3", "1:2:3:4:5:6:7::8", ":1::", "1::2:", "12345::", "g::1",
        "::1.2.3", "1.2.3.4::", "fe80::1%eth0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ip_address(bad));
  }
}

// A policy with one mistake, or several to see which is reported, and the start of the message it
// must give.
struct error_case {
  const char* name;
  std::string_view text;
  std::string_view error;  // after "policy:"
};

// Each text must be refused with the file, the line and the reason. Names are compared in their
// normal form but quoted as written: A.Example. is a second rule for a.example, and a U-label is
// one for its A-label.
TEST(parse_policy, errors_name_the_line_and_reason) {
  const error_case cases[] = {
      {"unknown keyword", "set a plain=a\n\nrecipient x a\n", "3: unknown keyword 'recipient'"},
      {"unknown set", "# x\nsender a.example x\nset a plain=a\n", "2: unknown footer set 'x'"},
      {"unknown default set", "default x\n", "1: unknown footer set 'x'"},
      {"the first unknown set by line",
       "sender c.example z\nsender <> y\nsender b.example x\n"
       "default w\nsender a@b.example v\n",
       "1: unknown footer set 'z'"},
      {"set twice", "set a plain=a\nset a plain=b\n",
       "2: footer set 'a' defined twice (first at line 1)"},
      {"set without files", "set a smart\n", "1: footer set 'a' has no footer file"},
      {"set without anything", "set a\n", "1: 'set' needs a name and its footer files"},
      {"unknown set option", "set a plan=a\n", "1: unknown footer set option 'plan'"},
      {"set option without value", "set a plain=\n",
       "1: footer set option 'plain' needs a file (plain=FILE)"},
      {"smart yes or no", "set a plain=a smart=on\n", "1: 'smart' takes yes or no"},
      {"charset without name", "set a plain=a charset=\n", "1: 'charset' needs a name"},
      {"charset with iconv's suffix", "set a plain=a charset=latin1//TRANSLIT\n",
       "1: bad charset name 'latin1//TRANSLIT'"},
      {"signed choice", "set a plain=a signed=keep\n", "1: 'signed' takes strip, wrap or skip"},
      {"fields_sender choice", "set a plain=a fields_sender=header\n",
       "1: 'fields_sender' takes from or envelope"},
      {"directory without file", "set a plain=a directory\n",
       "1: footer set option 'directory' needs a file (directory=FILE)"},
      {"directory_failure choice", "set a plain=a directory_failure=drop\n",
       "1: 'directory_failure' takes defer or fill"},
      {"directory_timeout of nothing", "set a plain=a directory_timeout=0\n",
       "1: 'directory_timeout' takes a number of seconds"},
      {"directory_cache not a number", "set a plain=a directory_cache=5m\n",
       "1: 'directory_cache' takes a number of seconds"},
      {"signed without choice", "set a plain=a signed\n", "1: 'signed' takes strip, wrap or skip"},
      {"place choice", "set a plain=a place=top\n", "1: 'place' takes end or above-quote"},
      {"none is no set name", "set none plain=a\n", "1: 'none' cannot name a footer set"},
      {"bad set name", "set a/b plain=a\n", "1: bad footer set name 'a/b'"},
      {"second rule, other case", "sender a.example none\nsender A.Example. none\n",
       "2: second rule for sender 'A.Example.' (first at line 1)"},
      {"second rule, U-label and A-label",
       "sender xn--bcher-kva.example none\nsender b\xc3\xbc"
       "cher.example none\n",
       "2: second rule for sender"},
      {"second null sender rule", "sender <> none\nsender <> none\n", "2: second rule"},
      {"second default", "default none\ndefault none\n", "2: second default (first at line 1)"},
      {"sender without set", "sender a.example\n", "1: 'sender' needs a pattern and a footer"},
      {"bad sender domain", "sender a..example none\n", "1: bad sender domain 'a..example': "},
      {"bad sender address", "sender x@ none\n", "1: bad sender address 'x@': empty domain"},
      {"bad internal domain", "internal a.example x@b.example\n",
       "1: bad internal domain 'x@b.example': character '@' in domain"},
      {"domain written with @", "sender @a.example none\n",
       "1: bad sender address '@a.example': write a domain without '@'"},
      {"literal with subdomains", "sender .[192.0.2.1] none\n",
       "1: bad sender domain '.[192.0.2.1]': an address literal has no subdomains"},
      {"long label",
       "internal aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x\n",
       "1: bad internal domain 'aaaa"},
      {"host bits", "outgoing network 192.0.2.1/24\n", "1: network '192.0.2.1/24' has host bits"},
      {"prefix too long", "outgoing network 2001:db8::/129\n", "1: bad prefix length"},
      {"bad network", "outgoing network 192.0.2/24\n", "1: bad network '192.0.2/24'"},
      {"bad outgoing kind", "outgoing everything\n", "1: 'outgoing' takes 'authenticated'"},
      {"authenticated takes nothing", "outgoing authenticated yes\n", "1: 'outgoing' takes"},
      {"continued line first", "  set a plain=a\n", "1: continued line with nothing before it"},
      {"error on a continued line", "outgoing network 192.0.2.0/24\n\n  # note\n  10.0.0.1/8\n",
       "4: network '10.0.0.1/8' has host bits"},
      {"NUL byte", std::string_view("set a plain=a\n\0\n", 16), "2: control character in line"},
      {"escape character", "# ok\n\x1b[1m\n", "2: control character in line"},
      {"a day that is none", "set a plain=a from=2027-02-29\n",
       "1: 'from' takes a day, YYYY-MM-DD, not '2027-02-29'"},
      {"a day written otherwise", "set a plain=a until=27-12-31\n",
       "1: 'until' takes a day, YYYY-MM-DD, not '27-12-31'"},
      {"closes before it opens", "set a plain=a from=2027-12-31 until=2027-12-01\n",
       "1: footer set 'a' closes before it opens"},
      {"replies choice", "set a plain=a replies=never\n", "1: 'replies' takes skip or add"},
      {"unknown set in a list", "set a plain=a\nsender a.example a,b\n",
       "2: unknown footer set 'b'"},
      {"empty name in a list", "set a plain=a\ndefault a,\n", "2: unknown footer set ''"},
      {"skip what", "skip replies\n", "1: 'skip' takes 'auto-generated' or 'header NAME REGEX'"},
      {"skip header without expression", "skip header X-No-Footer\n", "1: 'skip' takes"},
      {"skip header name with a colon", "skip header X-No: .\n", "1: bad header name 'X-No:'"},
      {"skip header expression", "skip header X-A (\n", "1: bad regular expression '(': "},
      {"mode choice", "mode test\n", "1: 'mode' takes audit or enforce"},
      {"second mode", "mode audit\nmode enforce\n", "2: second mode (first at line 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // A failed parse returns no policy, and the reason comes back through error alone.
    EXPECT_FALSE(parse_policy(c.text, "policy", error));
    // The 7 is the length of "policy:". The rest of the message is not compared, so an expected
    // text may stop before details such as the regular expression library's own words.
    EXPECT_EQ(error.substr(0, c.error.size() + 7), "policy:" + std::string(c.error));
  }
}

TEST(parse_policy, comments_blank_lines_and_line_ends) {
  // The trailing comment ends with its line, so the indented html= line after it still belongs to
  // the set. The CR before each line end is dropped, or the file names would end in one, and the
  // last line counts without a line end.
  const policy p = parsed(
      "# comment\r\n\r\n  \t\r\nset a plain=a.txt # trailing comment\r\n"
      "\t html=a.html\r\ndefault a\r\n#last, without a line end");
  ASSERT_EQ(p.footer_sets().size(), 1u);
  EXPECT_EQ(p.footer_sets()[0].plain_file, "/etc/trailmarker/a.txt");
  EXPECT_EQ(p.footer_sets()[0].html_file, "/etc/trailmarker/a.html");
  EXPECT_EQ(p.footer_sets()[0].line, 4);
  std::string error;
  // The result is a policy without sets, not an empty optional, so an empty file is told apart
  // from a broken one.
  EXPECT_TRUE(parse_policy("", "policy", error)) << "an empty policy gives no footer";
}

// A directory of its own, removed at the end.
class policy_files : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it made over the six X's, so this has to be an array that can be
    // changed and not a pointer to a literal.
    char name[] = "/tmp/policy_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a file below the test's directory, making the directories on the way so that a name
  // like a/footer.txt works, and returns the full path for load_policy and the expected messages.
  std::string write(const std::string& name, std::string_view text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before anyone reads it. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

// load_policy goes further than parse_policy: the footer files must exist and be regular files,
// and iconv must know the charset. Relative names are looked up beside the policy file, here in
// the test's directory.
TEST_F(policy_files, footer_files_are_checked_at_load) {
  write("a/footer.txt", "\n-- \nA\n");
  write("a/footer.html", "<p>A</p>\n");
  std::filesystem::create_directory(dir_ + "/html.d");
  std::string error;
  std::string file = write("policy", "set a dir=a\n\nset b plain=a/footer.txt\n  html=b.html\n");
  EXPECT_FALSE(load_policy(file, error));
  EXPECT_EQ(error, file + ":3: footer set 'b': no footer file " + dir_ + "/b.html");
  // dir=a alone would pass, since both of its files exist. html= then puts the directory html.d in
  // place of the HTML file, and being there is not enough.
  file = write("policy", "set a dir=a html=html.d\n");
  EXPECT_FALSE(load_policy(file, error));
  EXPECT_EQ(error,
            file + ":1: footer set 'a': footer file " + dir_ + "/html.d is not a regular file");
  // The name is well formed, so the parser takes it. It fails when the set is checked, and set a
  // with the same files passes first.
  file = write("policy", "set a dir=a\nset b dir=a charset=x-no-such-charset\n");
  EXPECT_FALSE(load_policy(file, error));
  EXPECT_EQ(error, file +
                       ":2: footer set 'b': unknown charset 'x-no-such-charset' (iconv does not "
                       "convert it to UTF-8)");
  file = write("policy", "set a dir=a charset=windows-1252\nsender a.example a\n");
  auto p = load_policy(file, error);
  ASSERT_TRUE(p) << error;
  // The policy remembers the path it was loaded from.
  EXPECT_EQ(p->file(), file);
  EXPECT_EQ(p->footer_sets()[0].html_file, dir_ + "/a/footer.html");
  EXPECT_EQ(p->footer_sets()[0].charset, "windows-1252");
}

// Errors about the file as a whole give the path without a line number. Mistakes inside it keep
// the parser's form, with the line.
TEST_F(policy_files, unreadable_and_oversized_policies) {
  std::string error;
  EXPECT_FALSE(load_policy(dir_ + "/missing", error));
  EXPECT_EQ(error, dir_ + "/missing: cannot open: No such file or directory");
  // A directory can be opened for reading, and it is the read that fails, so the message differs
  // from the one for a missing file.
  EXPECT_FALSE(load_policy(dir_, error));
  EXPECT_EQ(error, dir_ + ": cannot read: Is a directory");
  // One byte over the limit of 1048576. The text is a single comment and would be a valid policy,
  // so the size alone refuses it.
  std::string big = write("big", std::string((1 << 20) + 1, '#'));
  EXPECT_FALSE(load_policy(big, error));
  EXPECT_EQ(error, big + ": larger than 1048576 bytes");
  std::string syntax = write("syntax", "set a plain=/dev/null\nsender a.example b\n");
  EXPECT_FALSE(load_policy(syntax, error));
  EXPECT_EQ(error, syntax + ":2: unknown footer set 'b'");
}

}  // namespace
}  // namespace trailmarker
