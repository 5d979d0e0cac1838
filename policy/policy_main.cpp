// policy/policy_main.cpp - trailmarker-policy: the footer options for one message.
//
//   trailmarker-policy [-v] [-c POLICYFILE] -f SENDER -- RECIPIENT...
//   trailmarker-policy [-c POLICYFILE] -m FILE [-f SENDER] [-- RECIPIENT...]
//   trailmarker-policy -n [-c POLICYFILE]
//   trailmarker-policy {-V|--version|--help}
//
// The first form prints the filter's options for the chosen footer set, one
// per line, and nothing when the message gets no footer. The second only
// loads the policy. The third answers for a message saved in FILE, for an
// administrator: which footer it would get and why, on standard output, its
// top-level header block read for the skip rules (and for the sender and
// recipients, from Return-Path or From and from To and Cc, where they are
// not given). Every failure (a policy that does not load, wrong
// arguments, a failed write) exits with EX_TEMPFAIL, so that a mail server's
// pipe keeps the message and tries again, with one line on standard error.
// The client is not known here: outgoing rules do not apply. Under "mode
// audit" no options are printed: the message passes unchanged, and the
// reason says what would have been done.
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/diagnostics.h"
#include "filter/exceptions.h"
#include "policy/policy.h"

namespace trailmarker {
namespace {

constexpr const char* usage_text =
    "usage: trailmarker-policy [-v] [-c policy_file] -f sender -- recipient...\n"
    "       trailmarker-policy [-c policy_file] -m message_file [-f sender]\n"
    "                          [-- recipient...]\n"
    "       trailmarker-policy -n [-c policy_file]\n"
    "       trailmarker-policy {-V|--version|--help}\n";

// The policy without -c: in the installation's settings directory (see
// cmake/settings_dir.cmake), known when the program is built.
constexpr const char* default_policy_path = TRAILMARKER_CONFDIR "/policy";

int usage(const std::string& problem) {
  std::fprintf(stderr, "trailmarker-policy: %s\n%s", problem.c_str(), usage_text);
  return EX_TEMPFAIL;
}

// written - standard output flushed: 0, or EX_TEMPFAIL when it failed
int written() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : EX_TEMPFAIL; }

// addresses_in - the addresses of a header field's value: of each
// comma-separated item (a comma in quotes or <> separates nothing) what is in
// <>, or else the item itself
std::vector<std::string> addresses_in(std::string_view value) {
  std::vector<std::string> found;
  const auto take = [&found](std::string_view item) {
    const std::size_t open = item.find('<');
    if (open != std::string_view::npos) {
      item = item.substr(open + 1, item.find('>', open) - open - 1);
    }
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) found.emplace_back(item);
  };
  bool quoted = false, angled = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '<' || c == '>')) {
      angled = c == '<';
    } else if (!quoted && !angled && c == ',') {
      take(value.substr(start, i - start));
      start = i + 1;
    }
  }
  take(value.substr(std::min(start, value.size())));
  return found;
}

// answer_for_message - which footer the message in file would get and why,
// one line on standard output (the facts taken from it first, when taken)
int answer_for_message(const policy& p, const char* file, const char* sender, message_facts facts) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "trailmarker-policy: cannot open %s: %s\n", file, std::strerror(errno));
    return EX_TEMPFAIL;
  }
  std::string block;
  try {
    fd_source in(fd);
    block = std::string(block_replay(in).block());
  } catch (const failure& f) {
    close(fd);
    std::fprintf(stderr, "trailmarker-policy: %s: %s\n", file, f.result.text().c_str());
    return EX_TEMPFAIL;
  }
  close(fd);
  if (sender == nullptr) {
    std::vector<std::string> from = field_values(block, "Return-Path");
    const char* where = "Return-Path";
    if (from.empty()) {
      from = field_values(block, "From");
      where = "From";
    }
    std::vector<std::string> addresses = from.empty() ? from : addresses_in(from.front());
    facts.sender = addresses.empty() ? "" : addresses.front();
    std::printf("sender: <%s> (%s)\n", facts.sender.c_str(), from.empty() ? "none" : where);
  }
  if (facts.recipients.empty()) {
    for (const char* name : {"To", "Cc"})
      for (const std::string& value : field_values(block, name))
        for (std::string& a : addresses_in(value)) facts.recipients.push_back(std::move(a));
    std::string listed;
    for (const std::string& r : facts.recipients)
      listed += (listed.empty() ? "<" : ", <") + r + ">";
    std::printf("recipients: %s (To, Cc)\n", listed.empty() ? "none" : listed.c_str());
  }
  decision d = decide(p, facts, false);
  std::string answer = d.reason;
  if (d.footers) {
    try {
      const exception_rules rules(d.footers->skip_auto_generated, d.footers->skip_replies,
                                  d.footers->skip_headers);
      const std::string skipped = rules.reason(block);
      if (!skipped.empty()) {
        answer = "not filtered: " + skipped + ", under " + d.reason;
      } else if (p.audit()) {
        answer += " (mode audit: the message passes unchanged)";
      }
    } catch (const failure& f) {  // the policy checked its rules: not expected
      std::fprintf(stderr, "trailmarker-policy: %s\n", f.result.text().c_str());
      return EX_TEMPFAIL;
    }
  }
  std::printf("%s\n", answer.c_str());
  return written();
}

int run(int argc, char** argv) {
  std::string file = default_policy_path;
  const char* sender = nullptr;
  const char* message_file = nullptr;
  bool check = false, verbose = false;
  message_facts facts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      std::fputs(usage_text, stdout);
      return written();
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("trailmarker-policy version %s\n", TRAILMARKER_VERSION);
      return written();
    }
    if (arg == "-n" || arg == "--check") {
      check = true;
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "-c" || arg == "-f" || arg == "-m") {
      if (i + 1 == argc) return usage("option " + std::string(arg) + " lacks its argument");
      const char* value = argv[++i];
      if (arg == "-m") {
        message_file = value;
      } else if (arg == "-c") {
        file = value;
      } else {
        sender = value;
        facts.sender = value;
      }
    } else if (arg.starts_with('-') && arg.size() > 1) {
      return usage("unknown option " + std::string(arg));
    } else {
      break;
    }
  }
  for (; i < argc; ++i) facts.recipients.emplace_back(argv[i]);
  if (check && (sender != nullptr || !facts.recipients.empty()))
    return usage("-n takes no sender or recipients");
  if (check && message_file != nullptr) return usage("-n and -m cannot be given together");
  if (!check && message_file == nullptr && (sender == nullptr || facts.recipients.empty()))
    return usage("a sender and at least one recipient are needed");

  std::string error;
  auto p = load_policy(file, error);
  if (!p) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return EX_TEMPFAIL;
  }
  // A mail server's pipe reads the policy for each message: a policy whose
  // sets nothing chooses keeps the mail in the queue rather than send it all
  // out without a footer.
  if (!p->footer_sets().empty() && !p->chooses_a_set()) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), no_rule_chooses_a_set);
    return EX_TEMPFAIL;
  }
  if (check) return 0;
  if (message_file != nullptr) return answer_for_message(*p, message_file, sender, facts);

  decision d = decide(*p, facts, false);
  if (d.footers && p->audit()) {
    d.reason = "would add " + d.reason;
    d.footers.reset();
  }
  if (verbose) std::fprintf(stderr, "trailmarker-policy: %s\n", d.reason.c_str());
  if (d.footers)
    for (const std::string& option : d.footers->filter_options(facts.sender))
      std::printf("%s\n", option.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("trailmarker-policy: error writing the options\n", stderr);
    return EX_TEMPFAIL;
  }
  return 0;
}

}  // namespace
}  // namespace trailmarker

int main(int argc, char** argv) { return trailmarker::run(argc, argv); }
