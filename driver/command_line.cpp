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
#include "filter/exceptions.h"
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
    "A footer breaks a signature, so signed mail gets what --signed asks (below):\n"
    "by default the signature is removed. To keep some value from a removed\n"
    "signature, the mail transfer agent should verify it before and record the\n"
    "result in a header, and the list should sign again afterwards.\n"
    "\n"
    "-V shows the version and exits.\n"
    "\n"
    "Program is running now. Send EOF or interrupt to stop it. To avoid this usage\n"
    "message if wanting to run without arguments, use '--' as an argument.\n"
    "\n";

// What a surplus argument is taken for: a file named for the message.
static constexpr const char* message_from_stdin = "the message is read from standard input";

// cli_log - the system log, and each line also on standard error when it
// is a terminal or --log-stderr asks for it
class cli_log final : public log_t {
 public:
  // copy_to_stderr - whether each line goes to standard error too
  void copy_to_stderr(bool on) { copy_to_stderr_ = on; }

  void write(int priority, const char* message, bool with_errno, int error_number) override {
    system_.write(priority, message, with_errno, error_number);
    if (copy_to_stderr_) {
      const std::string line =
          "trailmarker: " + outcome{0, message, with_errno, error_number}.text() + "\n";
      fd_sink err(STDERR_FILENO);
      (void)err.write(reinterpret_cast<const unsigned char*>(line.data()), line.size());
    }
  }

 private:
  syslog_log system_;
  bool copy_to_stderr_ = false;
};

// log_failure - the one line a failed run or start logs
static int log_failure(log_t& log, const outcome& result) {
  if (result.subject.empty() && result.reason == nullptr) {
    log.write(LOG_ERR, result.message, result.with_errno, result.error_number);
  } else {
    log.write(LOG_ERR, result.text().c_str(), false, 0);
  }
  return result.status;
}

// usage_error - a command line that cannot be run as it is: its line on
// standard error whatever it is, since a person typed it
static int usage_error(cli_log& log, const outcome& result) {
  log.copy_to_stderr(true);
  return log_failure(log, result);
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
    count_ += n;
    return true;
  }

  // count - the bytes written so far
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// command_line - what the options ask for
struct command_line {
  filter_options options;
  bool help = false, version = false, check = false, log_stderr = false;
  const char* sender = nullptr;  // --sender
};

// long_option - one long option, written whole: its name after "--", the
// name of its value (null: it takes none; else --name=VALUE or --name
// VALUE), what it does (a failure's message, or null), whether it is one
// that runs alone (the synopsis's last line), and its help, whose lines
// after the first are indented under it
struct long_option {
  const char* name;
  const char* value_name;
  const char* (*take)(command_line& given, const char* value);
  bool alone;
  const char* help;
};

// set - a long option that only sets its flag
template <bool command_line::*flag>
static const char* set(command_line& given, const char*) {
  given.*flag = true;
  return nullptr;
}

// take_footer_charset - --footer-charset=NAME: the footer files' charset
static const char* take_footer_charset(command_line& given, const char* name) {
  if (*name == '\0') return msg::footer_charset_needs_name;
  given.options.footer_charset = name;
  return nullptr;
}

// take_signed - --signed=CHOICE: what signed or encrypted mail gets
static const char* take_signed(command_line& given, const char* choice) {
  if (!parse_signed_handling(choice, given.options.signed_mail)) return msg::unknown_signed_choice;
  return nullptr;
}

// take_skip - --skip=auto-generated,replies: mail passed as it came
static const char* take_skip(command_line& given, const char* choices) {
  if (!parse_skip_list(choices, given.options.skip_auto_generated, given.options.skip_replies))
    return msg::unknown_skip_choice;
  return nullptr;
}

// take_skip_header - --skip-header=NAME:REGEX, checked when the filter is made
static const char* take_skip_header(command_line& given, const char* rule) {
  given.options.skip_headers.emplace_back(rule);
  return nullptr;
}

// take_directory - --directory=FILE: the CSV file of the senders' fields
static const char* take_directory(command_line& given, const char* file) {
  if (*file == '\0') return msg::usage_no_long_option_value;
  given.options.directory_file = file;
  return nullptr;
}

// take_sender - --sender=ADDR: whose fields fill the footers
static const char* take_sender(command_line& given, const char* address) {
  given.sender = address;
  return nullptr;
}

// take_place - --place=WHERE: where in a text part the footer goes
static const char* take_place(command_line& given, const char* where) {
  if (!parse_footer_place(where, given.options.place)) return msg::unknown_place_choice;
  return nullptr;
}

// One line an option; --help and its synopsis are made from it.
static constexpr long_option long_options[] = {
    {"version", nullptr, set<&command_line::version>, true, "the version, as -V"},
    {"help", nullptr, set<&command_line::help>, true, "this text on standard output"},
    {"check", nullptr, set<&command_line::check>, false,
     "a dry run: the footers are loaded and the message read, what\n"
     "would be done to each part is written to standard error, and\n"
     "nothing to standard output"},
    {"log-stderr", nullptr, set<&command_line::log_stderr>, false,
     "every log line also on standard error (it always is when\n"
     "standard error is a terminal)"},
    {"footer-charset", "NAME", take_footer_charset, false,
     "the footer files are in charset NAME (as iconv names it),\n"
     "not UTF-8: they are converted to UTF-8 when loaded"},
    {"signed", "CHOICE", take_signed, false,
     "what signed or encrypted mail gets: strip (the signature\n"
     "dropped, the default), wrap (the signed part untouched, the\n"
     "footer as a part after it) or skip (passed unchanged)"},
    {"skip", "LIST", take_skip, false,
     "mail passed as it came, with a log line: auto-generated\n"
     "(Auto-Submitted other than no, Precedence bulk, junk or list,\n"
     "List-Id, List-Unsubscribe, a multipart/report), replies\n"
     "(In-Reply-To or References), or both: auto-generated,replies"},
    {"skip-header", "NAME:REGEX", take_skip_header, false,
     "mail with a header field NAME (any case) whose value matches\n"
     "the POSIX extended expression REGEX passed as it came; may\n"
     "be given more than once"},
    {"directory", "FILE", take_directory, false,
     "a CSV file of the senders' fields ({{title}} in a footer),\n"
     "one row a sender, keyed by its email column"},
    {"sender", "ADDR", take_sender, false,
     "the sender whose fields fill the footers (default: the first\n"
     "address of the From: header)"},
    {"place", "WHERE", take_place, false,
     "where in a text part the footer goes: end (after the text,\n"
     "the default) or above-quote (after the newest text of a reply\n"
     "or forward, before the quoted earlier message)"},
};

// option_word - an option as written, "--name" or "--name=VALUE"
static std::string option_word(const long_option& o) {
  std::string word = "--";
  word += o.name;
  if (o.value_name != nullptr) word.append("=").append(o.value_name);
  return word;
}

// help_synopsis - the usage lines of --help: every option, wrapped as the
// usage text is
static std::string help_synopsis() {
  static constexpr std::size_t width = 79;
  static constexpr const char* indent = "                   ";
  std::string text = "usage: trailmarker [-p plain_footer_file] [-h html_footer_file]\n";
  std::string line = std::string(indent) + "[{-P|-H} mime_footer_file] [-s]";
  std::string alone = "-V";
  for (const long_option& o : long_options) {
    if (o.alone) {
      alone.append("|").append(option_word(o));
      continue;
    }
    const std::string item = std::string("[").append(option_word(o)).append("]");
    if (line.size() + 1 + item.size() > width) {
      text.append(line).append("\n");
      line.assign(indent);
    } else {
      line += ' ';
    }
    line += item;
  }
  return text + line + "\n       trailmarker {" + alone + "}\n";
}

// long_options_help - the long options' part of --help: each help in a
// column of its own, under an option too long to leave room beside it
static std::string long_options_help() {
  static constexpr std::size_t column = 16;  // help lines up to 63 characters fit in 79
  std::string text = "Long options, each written whole:\n";
  for (const long_option& o : long_options) {
    std::string line = "  " + option_word(o);
    if (line.size() + 2 > column) {
      line += '\n';
      line.append(column, ' ');
    } else {
      line.resize(column, ' ');
    }
    for (const char* h = o.help; *h != '\0'; ++h) {
      line += *h;
      if (*h == '\n') line.append(column, ' ');
    }
    text += line + "\n";
  }
  return text +
         "\n"
         "An unknown option letter is logged and the run goes on; an unknown long\n"
         "option, or -p, -h, -P or -H without its file, is a usage error (status 64).\n";
}

// take_long_options - the long options, taken out of argv before the
// letters are parsed; every other argument keeps its meaning, an option
// letter's own argument included ("-p --help" names a footer file
// "--help"), and "--" ends the options as ever.  Any other word that begins
// with "--" is a usage error, whose outcome names it.
static outcome take_long_options(int& argc, char** argv, command_line& given) {
  int kept = 1;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!ended && a == "--") ended = true;
    if (!ended && a.starts_with("--")) {
      const char* word = argv[i];  // what a usage error names
      const std::string_view written = a.substr(0, a.find('='));
      const long_option* found = nullptr;
      for (const long_option& o : long_options) {
        if (written.substr(2) == o.name) found = &o;
      }
      if (found == nullptr) {
        return outcome{EX_USAGE, msg::usage_unknown_long_option, false, 0, word};
      }
      if (found->value_name == nullptr && written.size() != a.size()) {
        return outcome{EX_USAGE, msg::usage_long_option_no_value, false, 0, word};
      }
      const char* value = nullptr;
      if (found->value_name != nullptr) {
        if (written.size() != a.size()) {
          value = argv[i] + written.size() + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return outcome{EX_USAGE, msg::usage_no_long_option_value, false, 0, word};
        }
      }
      const char* wrong = found->take(given, value);
      if (wrong != nullptr) return outcome{EX_USAGE, wrong, false, 0, word};
      continue;
    }
    argv[kept++] = argv[i];
    if (ended || a.size() < 2 || a[0] != '-') continue;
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
  return outcome{};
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
  log.copy_to_stderr(isatty(STDERR_FILENO) != 0);
  if (!check_standard_descriptors()) {
    return log_failure(log, outcome{EX_IOERR, msg::std_stream_closed, false, 0});
  }
  // The log's connection is made before any other descriptor is taken, so
  // that a run out of descriptors can still say why it failed.
  openlog(nullptr, LOG_NDELAY, LOG_MAIL);

  // Given no arguments at all, the program says what it is and how it is
  // used, and filters all the same.
  const bool bare = argc < 2;
  command_line given;
  const outcome wrong = take_long_options(argc, argv, given);
  if (wrong.status != EX_OK) return usage_error(log, wrong);
  if (given.log_stderr || given.check) log.copy_to_stderr(true);
  if (given.help) {
    const std::string usage(usage_text, sizeof usage_text - 1);
    const std::size_t paragraphs = usage.find("\n\n", 1) + 1;  // after the synopsis
    const std::size_t version_paragraph = usage.find("-V shows the version");
    const std::string help = std::string(version_lines) + "\n" + help_synopsis() +
                             usage.substr(paragraphs, version_paragraph - paragraphs) +
                             "-V shows the version and exits.\n\n" + long_options_help();
    if (!write_fd(STDOUT_FILENO, help.data(), help.size())) {
      return log_failure(log, outcome{EX_IOERR, msg::error_echoing, true, errno});
    }
    return EX_OK;
  }

  bool show_version = given.version;
  filter_options& options = given.options;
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
      default:
        // A footer asked for without its file cannot be given: that is no
        // typing slip to pass over.
        if (std::strchr("phPH", optopt) != nullptr) {
          const char option[] = {'-', static_cast<char>(optopt), '\0'};
          return usage_error(log, outcome{EX_USAGE, msg::usage_no_footer_file, false, 0, option});
        }
        log.write(LOG_WARNING, msg::unrecognised_option, false, 0);
        break;
    }
  }

  if (show_version || bare) {
    if (!write_fd(STDOUT_FILENO, version_lines, std::strlen(version_lines))) {
      return log_failure(log, outcome{EX_IOERR, msg::error_echoing, true, errno});
    }
    if (bare) (void)write_fd(STDERR_FILENO, usage_text, sizeof usage_text - 1);
    if (show_version) return EX_OK;
  }
  if (optind < argc) {
    const std::string surplus =
        outcome{0, msg::unexpected_argument, false, 0, argv[optind], message_from_stdin}.text();
    log.write(LOG_WARNING, surplus.c_str(), false, 0);
  }

  try {
    const filter f(options, log);
    fd_source in(STDIN_FILENO);
    fd_sink out(STDOUT_FILENO);
    counting_sink nowhere;
    run_options run;
    run.sender = given.sender;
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
      run.report("done: the result would be " + std::to_string(nowhere.count()) + " bytes");
    }
  } catch (const failure& failed) {
    return log_failure(log, failed.result);
  }
  return EX_OK;
}

}  // namespace trailmarker
