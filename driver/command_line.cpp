// driver/command_line.cpp - option parsing, version and usage text, the run.
#include "driver/command_line.h"

#include <fcntl.h>
#include <sysexits.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// write_stdout - text on standard output, written at once
static bool write_stdout(const char* text, std::size_t n) {
  fd_sink out(STDOUT_FILENO);
  return out.write(reinterpret_cast<const unsigned char*>(text), n);
}

int trailmarker_main(int argc, char** argv) {
  syslog_log log;
  if (!check_standard_descriptors()) {
    return log_failure(log, outcome{EX_IOERR, msg::std_stream_closed, false, 0});
  }

  bool show_version = false;
  filter_options options;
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

  if (show_version || argc < 2) {
    if (!write_stdout(version_lines, std::strlen(version_lines))) {
      return log_failure(log, outcome{EX_IOERR, msg::error_echoing, true, errno});
    }
    if (argc < 2) std::fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    if (show_version) return EX_OK;
  }
  if (optind < argc) log.write(LOG_WARNING, msg::unexpected_argument, false, 0);

  try {
    const filter f(options, log);
    fd_source in(STDIN_FILENO);
    fd_sink out(STDOUT_FILENO);
    const outcome result = f.run(in, out, log);
    if (result.status != EX_OK) return log_failure(log, result);
  } catch (const failure& failed) {
    return log_failure(log, failed.result);
  }
  return EX_OK;
}

}  // namespace trailmarker
