// driver/command_line.cpp - option parsing, version and usage text, the run.
#include "driver/command_line.h"

#include <fcntl.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/byte_io.h"
#include "base/diagnostics.h"
#include "filter/filter.h"

namespace trailmarker {

static constexpr const char* version_lines =
    "trailmarker version 1.2\n"
    "   with UNIX line endings\n"
    "   reporting errors to: syslog \n";

static constexpr char usage_text[] =
    "\n"
    "usage: trailmarker [-p plain_footer_file] [-h html_footer_file]\n"
    "                   [{-P|-H} mime_footer_file] [-s]\n"
    "       trailmarker -V\n"
    "\n"
    "The plain footer file, if given, is added to mails with plain text sections\n"
    "only, and the HTML footer file likewise to HTML sections. The MIME footer file\n"
    "(plain with -P, HTML with -H) is used for a mail with alternative formats, or\n"
    "when the footer for the relevant type is not given; a new MIME section is\n"
    "then added.\n"
    "\n"
    "-s turns on smart mode, which tries to remove included or quoted copies of\n"
    "the footer (or of a similar one) by surrounding the footer with patterns that\n"
    "it recognises later, and strips the padding round old footers: white space\n"
    "(also \"&nbsp;\" and \"<br>\"), \">\" quoting characters, pairs of the HTML tags\n"
    "p, blockquote, div, span and font (paired naively, without checking that the\n"
    "tags between them balance), and horizontal rules inside paired tags. When the\n"
    "marker strings are already in the footer file, they are not added, which\n"
    "gives you control over their placement.\n"
    "\n"
    "New footers are added before trailing white space and a few closing HTML tags\n"
    "(body, html), so a footer should usually begin with an empty line.\n"
    "\n"
    "Since these changes break signed mail, signatures are removed. To keep some\n"
    "value from signatures, the mail transfer agent should verify them before and\n"
    "record the result in a header, and the list should sign again afterwards; or\n"
    "such transformations should not be used at all.\n"
    "\n"
    "-V shows the version and exits.\n"
    "\n"
    "Program is running now. Send EOF or interrupt to stop it. To avoid this usage\n"
    "message if wanting to run without arguments, use '--' as an argument.\n"
    "\n";

// The help text: the usage above without its last paragraph, and the long
// options.
static constexpr char long_options_text[] =
    "-V shows the version and exits.\n"
    "\n"
    "Long options, each written whole:\n"
    "  --help        this text on standard output\n"
    "  --version     the version, as -V\n"
    "  --check       a dry run: the footers are loaded and the message read, what\n"
    "                would be done to each part is written to standard error, and\n"
    "                nothing to standard output\n"
    "  --log-stderr  every log line also on standard error (it always is when\n"
    "                standard error is a terminal)\n"
    "\n"
    "An unknown option is logged and the run goes on.\n";

// cli_log - the system log, and each line also on standard error when it
// is a terminal or --log-stderr asks for it
class cli_log final : public log_t {
 public:
  bool copy_to_stderr = false;

  void write(int priority, const char* message, bool with_errno, int error_number) override {
    system_.write(priority, message, with_errno, error_number);
    if (copy_to_stderr) {
      const std::string line =
          "trailmarker: " + outcome{0, message, with_errno, error_number}.text() + "\n";
      fd_sink err(STDERR_FILENO);
      (void)err.write(reinterpret_cast<const unsigned char*>(line.data()), line.size());
    }
  }

 private:
  syslog_log system_;
};

// log_failure - the one line a failed run or start logs
static int log_failure(log_t& log, const outcome& result) {
  log.write(LOG_ERR, result.message, result.with_errno, result.error_number);
  return result.status;
}

// check_standard_descriptors - a closed stdin or stdout would let the first
// file opened take its place; a closed stderr gets /dev/null
static bool check_standard_descriptors() {
  if (fcntl(STDIN_FILENO, F_GETFD) < 0 || fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
  if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != STDERR_FILENO) close(fd);
  }
  return true;
}

// write_fd - text on a descriptor, written at once
static bool write_fd(int fd, const char* text, std::size_t n) {
  fd_sink out(fd);
  return out.write(reinterpret_cast<const unsigned char*>(text), n);
}

// counting_sink - keeps only the count of what a dry run would write
class counting_sink final : public byte_sink {
 public:
  bool write(const unsigned char*, std::size_t n) override {
    count += n;
    return true;
  }

  std::size_t count = 0;
};

struct long_options {
  bool help = false, version = false, check = false, log_stderr = false;
  const char* signed_choice = nullptr;  // --signed=CHOICE
};

// take_long_options - the long options, each written whole, taken out of
// argv before the letters are parsed; every other argument keeps its
// meaning, an option letter's own argument included ("-p --help" names a
// footer file "--help"), and "--" ends the options as ever
static long_options take_long_options(int& argc, char** argv) {
  long_options found;
  int kept = 1;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!ended && a == "--") ended = true;
    bool* flag = nullptr;
    if (!ended) {
      if (a == "--help") flag = &found.help;
      if (a == "--version") flag = &found.version;
      if (a == "--check") flag = &found.check;
      if (a == "--log-stderr") flag = &found.log_stderr;
    }
    if (flag != nullptr) {
      *flag = true;
      continue;
    }
    // --signed=CHOICE or, as getopt_long takes it, --signed CHOICE; a bare
    // one at the end is a choice of none, refused like an unknown one
    if (!ended && a.starts_with("--signed=")) {
      found.signed_choice = argv[i] + std::strlen("--signed=");
      continue;
    }
    if (!ended && a == "--signed") {
      found.signed_choice = i + 1 < argc ? argv[++i] : "";
      continue;
    }
    argv[kept++] = argv[i];
    if (ended || a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    // A cluster of letters: one that takes an argument takes the rest of
    // the word, or the next word when it ends the cluster.
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (std::strchr("phPH", a[j]) == nullptr) continue;
      if (j + 1 == a.size() && i + 1 < argc) argv[kept++] = argv[++i];
      break;
    }
  }
  argv[kept] = nullptr;
  argc = kept;
  return found;
}

// on_terminate - the end when a failure cannot even be thrown: with memory
// so short that no exception can be made, which is what a terminate with
// none active means here, the run ends as out of memory; anything else is
// a fault and aborts as it would
[[noreturn]] static void on_terminate() {
  if (std::current_exception() == nullptr) {
    syslog(LOG_MAIL | LOG_ERR, "%s\n", msg::out_of_memory);
    static constexpr char line[] = "trailmarker: out of memory\n";
    if (isatty(STDERR_FILENO) != 0) (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    _exit(EX_OSERR);
  }
  std::abort();
}

int trailmarker_main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  cli_log log;
  log.copy_to_stderr = isatty(STDERR_FILENO) != 0;
  if (!check_standard_descriptors()) {
    return log_failure(log, outcome{EX_IOERR, msg::std_stream_closed, false, 0});
  }
  // The log's connection is made before any other descriptor is taken, so
  // that a run out of descriptors can still say why it failed.
  openlog(nullptr, LOG_NDELAY, LOG_MAIL);

  const long_options given = take_long_options(argc, argv);
  if (given.log_stderr || given.check) log.copy_to_stderr = true;
  if (given.help) {
    const std::string usage(usage_text, sizeof usage_text - 1);
    const std::string help = std::string(version_lines) +
                             usage.substr(0, usage.find("-V shows the version")) +
                             long_options_text;
    if (!write_fd(STDOUT_FILENO, help.data(), help.size())) {
      return log_failure(log, outcome{EX_IOERR, msg::error_echoing, true, errno});
    }
    return EX_OK;
  }

  bool show_version = given.version;
  filter_options options;
  if (given.signed_choice != nullptr &&
      !parse_signed_handling(given.signed_choice, options.signed_mail)) {
    return log_failure(log, outcome{EX_USAGE, msg::unknown_signed_choice, false, 0});
  }
  int opt;
  while ((opt = getopt(argc, argv, "p:h:P:H:sV")) != -1) {
    switch (opt) {
      case 'p': options.plain_footer_file = optarg; break;
      case 'h': options.html_footer_file = optarg; break;
      case 'P':
        options.mime_footer_file = optarg;
        options.html_mime_footer = false;
        break;
      case 'H':
        options.mime_footer_file = optarg;
        options.html_mime_footer = true;
        break;
      case 's': options.smart_footer = true; break;
      case 'V': show_version = true; break;
      default: log.write(LOG_WARNING, msg::unrecognised_option, false, 0); break;
    }
  }

  // No arguments at all: the version and usage, then a run without footers
  // (a dry run alone counts as no arguments).
  const bool bare = argc < 2 && !given.version;
  if (show_version || (bare && !given.check)) {
    if (!write_fd(STDOUT_FILENO, version_lines, std::strlen(version_lines))) {
      return log_failure(log, outcome{EX_IOERR, msg::error_echoing, true, errno});
    }
    if (bare) (void)write_fd(STDERR_FILENO, usage_text, sizeof usage_text - 1);
    if (show_version) return EX_OK;
  }
  if (optind < argc) log.write(LOG_WARNING, msg::unexpected_argument, false, 0);

  try {
    const filter f(options, log);
    fd_source in(STDIN_FILENO);
    fd_sink out(STDOUT_FILENO);
    counting_sink nowhere;
    run_options run;
    if (given.check) {
      run.report = [](const std::string& line) {
        const std::string text = "trailmarker: check: " + line + "\n";
        (void)write_fd(STDERR_FILENO, text.data(), text.size());
      };
    }
    const outcome result =
        f.run(in, given.check ? static_cast<byte_sink&>(nowhere) : out, log, run);
    if (result.status != EX_OK) return log_failure(log, result);
    if (given.check) {
      run.report("done: the result would be " + std::to_string(nowhere.count) + " bytes");
    }
  } catch (const failure& failed) {
    return log_failure(log, failed.result);
  }
  return EX_OK;
}

}  // namespace trailmarker
