// policy/policy_main.cpp - trailmarker-policy: the footer options for one message.
//
//   trailmarker-policy [-v] [-c POLICYFILE] -f SENDER -- RECIPIENT...
//   trailmarker-policy -n [-c POLICYFILE]
//   trailmarker-policy {-V|--version|--help}
//
// The first form prints the filter's options for the chosen footer set, one
// per line, and nothing when the message gets no footer. The second only
// loads the policy. Every failure (a policy that does not load, wrong
// arguments, a failed write) exits with EX_TEMPFAIL, so that a mail server's
// pipe keeps the message and tries again, with one line on standard error.
// The client is not known here: outgoing rules do not apply.
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"

namespace trailmarker {
namespace {

constexpr const char* usage_text =
    "usage: trailmarker-policy [-v] [-c policy_file] -f sender -- recipient...\n"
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

int run(int argc, char** argv) {
  std::string file = default_policy_path;
  const char* sender = nullptr;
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
    } else if (arg == "-c" || arg == "-f") {
      if (i + 1 == argc) return usage("option " + std::string(arg) + " lacks its argument");
      const char* value = argv[++i];
      if (arg == "-c") {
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
  if (!check && (sender == nullptr || facts.recipients.empty()))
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

  decision d = decide(*p, facts, false);
  if (verbose) std::fprintf(stderr, "trailmarker-policy: %s\n", d.reason.c_str());
  if (d.footers)
    for (const std::string& option : d.footers->filter_options())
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
