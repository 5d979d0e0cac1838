// milter/options.h - the milter's command line.
//
//   trailmarker-milter {[-p file] [-h file] [{-P|-H} file] [-s]
//                       [--signed=CHOICE] [--footer-charset=NAME] [--place=WHERE]
//                       [--skip=LIST] [--skip-header=NAME:REGEX] | -c policy}
//                      [-l socket] [-u user] [-d spool_directory] [-f] [-a] [--audit]
//   trailmarker-milter {-V|--version|--help}
//
// The footer options are the command line filter's; a policy file instead
// chooses the footers for each message.  Unlike the filter, the daemon
// refuses an unknown option, a stray argument, or footer options beside a
// policy: a mistyped option would otherwise run a mail server's milter with
// settings nobody chose.
#pragma once

#include <string>

#include "filter/filter.h"

namespace trailmarker {

inline constexpr const char* default_socket = "unix:/run/trailmarker/milter.sock";
inline constexpr const char* default_spool_directory = "/var/spool/trailmarker";

struct milter_options {
  filter_options footers;               // -p -h -P -H -s --signed= --footer-charset= --place=
  const char* policy_file = nullptr;    // -c
  const char* socket = default_socket;  // -l, in libmilter's notation
  const char* user = nullptr;           // -u: run as this user
  const char* spool_directory = default_spool_directory;  // -d
  bool foreground = false;                                // -f: do not detach
  bool accept_on_failure = false;                         // -a: accept unchanged, not defer
  bool audit = false;             // --audit: every choice logged as it would be, no message changed
  const char* metrics = nullptr;  // --metrics=ADDR:PORT: Prometheus' text served there
  bool metrics_any = false;       // --metrics-any: an address other than loopback allowed
  bool show_version = false;      // -V, --version
  bool show_help = false;         // --help
};

inline constexpr const char* milter_usage =
    "usage: trailmarker-milter [-p plain_footer_file] [-h html_footer_file]\n"
    "                          [{-P|-H} mime_footer_file] [-s]\n"
    "                          [--signed={strip|wrap|skip}] [--footer-charset=NAME]\n"
    "                          [--skip=auto-generated,replies]\n"
    "                          [--skip-header=NAME:REGEX]\n"
    "                          [--directory={FILE|ldap://HOST/BASE?ATTRS?SCOPE?FILTER}]\n"
    "                          [--place={end|above-quote}]\n"
    "                          [-l socket] [-u user] [-d spool_directory] [-f] [-a]\n"
    "                          [--audit] [--metrics=ADDR:PORT [--metrics-any]]\n"
    "       trailmarker-milter -c policy_file [-l socket] [-u user]\n"
    "                          [-d spool_directory] [-f] [-a] [--audit]\n"
    "                          [--metrics=ADDR:PORT [--metrics-any]]\n"
    "       trailmarker-milter {-V|--version|--help}\n";

// parse_milter_options - options from argv: empty, or what is wrong with them
// (the option named)
std::string parse_milter_options(int argc, char** argv, milter_options& options);

}  // namespace trailmarker
