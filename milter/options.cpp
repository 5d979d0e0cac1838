// milter/options.cpp - the milter's command line.
#include "milter/options.h"

#include <getopt.h>
#include <sysexits.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "filter/exceptions.h"

namespace trailmarker {

// Turns argv into a milter_options, or into one line of text naming what is wrong. getopt_long
// does the scanning; the switch stores values and flags, and the first problem ends the parse with
// a return, so options may then be half filled and must not be used. After the scan come the
// checks that need the whole line: a stray argument, then footer options beside a policy. File
// names, the socket and the user are kept as pointers into argv, so argv has to outlive the
// options.
static constexpr const char* missing_argument = "commandline option missing its argument:";
static constexpr const char* footers_and_policy = "footer options and a policy file both given";
static constexpr const char* unknown_signed_choice =
    "unknown --signed choice (strip, wrap or skip):";
static constexpr const char* no_charset_name = "a charset name is needed after --footer-charset";

// The values start at 1000, above any character code, so that one switch can hold them beside the
// letters. help_option has to stay the lowest: optopt >= help_option is how a long option is told
// from a letter.
enum : int {
  help_option = 1000,
  version_option,
  signed_option,
  footer_charset_option,
  audit_option,
  skip_option,
  skip_header_option,
  directory_option,
  place_option,
  metrics_option,
  metrics_any_option
};

// followed_by - text, a space and what it names; kept out of line, so that
// the fixed texts stay whole strings in the program (lintian reads them)
// rather than pieces of its instructions
[[gnu::noinline]] static std::string followed_by(const char* text, const std::string& name) {
  std::string line = text;
  line += ' ';
  line += name;
  return line;
}

std::string parse_milter_options(int argc, char** argv, milter_options& options) {
  static const option long_options[] = {
      {"help", no_argument, nullptr, help_option},
      {"version", no_argument, nullptr, version_option},
      {"signed", required_argument, nullptr, signed_option},
      {"footer-charset", required_argument, nullptr, footer_charset_option},
      {"audit", no_argument, nullptr, audit_option},
      {"skip", required_argument, nullptr, skip_option},
      {"skip-header", required_argument, nullptr, skip_header_option},
      {"directory", required_argument, nullptr, directory_option},
      {"place", required_argument, nullptr, place_option},
      {"metrics", required_argument, nullptr, metrics_option},
      {"metrics-any", no_argument, nullptr, metrics_any_option},
      {nullptr, 0, nullptr, 0}};
  // Nothing is left from an earlier parse, and defaults such as default_socket hold wherever the
  // command line is silent.
  options = {};
  bool signed_given = false;
  bool place_given = false;
  optind = 0;  // glibc: 0 starts a fresh scan, as the tests parse many command lines
  // getopt_long prints nothing itself: the caller gets the error as text.
  opterr = 0;
  int c;
  // The leading + ends the scan at the first word that is not an option: in "-f extra -a", -a is
  // not read and extra is refused after the loop. The : after it makes a missing argument come
  // back as ':' rather than '?', so that it gets its own text.
  while ((c = getopt_long(argc, argv, "+:p:h:P:H:sc:l:u:d:faV", long_options, nullptr)) != -1) {
    switch (c) {
      case 'p': options.footers.plain_footer_file = optarg; break;
      case 'h': options.footers.html_footer_file = optarg; break;
      case 'P':
      case 'H':
        // -P and -H share one file name: the last one given decides both the file and whether it
        // is HTML.
        options.footers.mime_footer_file = optarg;
        options.footers.html_mime_footer = c == 'H';
        break;
      case 's': options.footers.smart_footer = true; break;
      case 'c': options.policy_file = optarg; break;
      case 'l': options.socket = optarg; break;
      case 'u': options.user = optarg; break;
      case 'd': options.spool_directory = optarg; break;
      case 'f': options.foreground = true; break;
      case 'a': options.accept_on_failure = true; break;
      case 'V':
      case version_option: options.show_version = true; break;
      case help_option: options.show_help = true; break;
      case signed_option:
        if (!parse_signed_handling(optarg, options.footers.signed_mail)) {
          return followed_by(unknown_signed_choice, optarg);
        }
        // A choice equal to the default leaves no trace in signed_mail, so the check against a
        // policy needs this flag.
        signed_given = true;
        break;
      case audit_option: options.audit = true; break;
      case metrics_option: options.metrics = optarg; break;
      case metrics_any_option: options.metrics_any = true; break;
      case skip_option:
        if (!parse_skip_list(optarg, options.footers.skip_auto_generated,
                             options.footers.skip_replies)) {
          return followed_by(msg::unknown_skip_choice, optarg);
        }
        break;
      case skip_header_option: options.footers.skip_headers.emplace_back(optarg); break;
      case place_option:
        if (!parse_footer_place(optarg, options.footers.place)) {
          // The joined string is a temporary that lives until followed_by has returned, long
          // enough for its c_str().
          return followed_by((std::string(msg::unknown_place_choice) + ":").c_str(), optarg);
        }
        place_given = true;
        break;
      case footer_charset_option:
        // An empty name, as in "--footer-charset=", would be a non-null pointer and so count as a
        // charset.
        if (*optarg == '\0') return no_charset_name;
        options.footers.footer_charset = optarg;
        break;
      case directory_option:
        options.footers.directory_file = optarg;
        options.footers.directory_failure_status = EX_CONFIG;  // the daemon's configuration
        break;
      case ':':
        // optopt is the letter, or a long option's own value: then its word names it.
        if (optopt >= help_option) return followed_by(missing_argument, argv[optind - 1]);
        // The letter comes from optopt because one word may hold several: "-fc" with nothing after
        // it is reported as "-c".
        return followed_by(missing_argument, std::string("-") + static_cast<char>(optopt));
      default:
        // optopt is the option letter; a long option it does not know leaves it 0.
        if (optopt != 0) {
          return followed_by(msg::unrecognised_option,
                             std::string("-") + static_cast<char>(optopt));
        }
        return followed_by(msg::unrecognised_option, argv[optind - 1]);
    }
  }
  if (optind < argc) return followed_by(msg::unexpected_argument, argv[optind]);
  const filter_options& f = options.footers;
  // Pointers are tested, not what they point at, so an empty file name counts as a footer option
  // too.
  bool footers = f.plain_footer_file || f.html_footer_file || f.mime_footer_file ||
                 f.smart_footer || f.footer_charset || signed_given || f.skip_auto_generated ||
                 f.skip_replies || !f.skip_headers.empty() || f.directory_file || place_given;
  return footers && options.policy_file != nullptr ? footers_and_policy : "";
}

}  // namespace trailmarker
