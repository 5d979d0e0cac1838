// driver/command_line.cpp - option parsing, version and usage text, the run.
#include "driver/command_line.h"

#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "buffer/store.h"
#include "driver/char_io.h"
#include "driver/diagnostics.h"
#include "driver/footer_files.h"
#include "mime/section_walk.h"

namespace trailmarker {

bool smart_footer = false;
bool html_mime_footer = false;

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

// check_standard_descriptors - a closed stdin or stdout would let the first
// file opened take its place; a closed stderr gets /dev/null
static void check_standard_descriptors() {
  resort_to_exit(fcntl(STDIN_FILENO, F_GETFD) < 0 || fcntl(STDOUT_FILENO, F_GETFD) < 0,
                 msg::std_stream_closed, EX_IOERR);
  if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != STDERR_FILENO) close(fd);
  }
}

// Fewer, larger reads and writes than a pipe's default 4 KiB stdio buffer
// gives; 32 KiB keeps what a large message touches near a small one's.
static char stdin_buffer[1 << 15];
static char stdout_buffer[1 << 15];

void trailmarker_main(int argc, char** argv) {
  check_standard_descriptors();
  std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  resort_to_errno(std::atexit(remove_disk_buffer) != 0, msg::cannot_register_exit, EX_OSERR);
  install_signal_cleanup();
  srandom(static_cast<unsigned>(static_cast<unsigned long long>(getpid()) *
                                static_cast<unsigned long long>(std::time(nullptr))));

  bool show_version = false;
  const char* plain_footer_file = nullptr;
  const char* html_footer_file = nullptr;
  const char* mime_footer_file = nullptr;
  int opt;
  while ((opt = getopt(argc, argv, "p:h:P:H:sV")) != -1) {
    switch (opt) {
      case 'p': plain_footer_file = optarg; break;
      case 'h': html_footer_file = optarg; break;
      case 'P':
        mime_footer_file = optarg;
        html_mime_footer = false;
        break;
      case 'H':
        mime_footer_file = optarg;
        html_mime_footer = true;
        break;
      case 's': smart_footer = true; break;
      case 'V': show_version = true; break;
      default: warning(msg::unrecognised_option); break;
    }
  }

  if (show_version || argc < 2) {
    std::fputs(version_lines, output_stream);
    if (argc < 2) std::fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
    if (show_version) {
      flush_output_or_exit();
      std::exit(EX_OK);
    }
  }
  if (optind < argc) warning(msg::unexpected_argument);

  if (plain_footer_file != nullptr) {
    load_footer(&plain_footer, &plain_footer_buffer, plain_footer_file,
                smart_footer ? plain_prefix : nullptr, smart_footer ? plain_suffix : nullptr);
  }
  if (html_footer_file != nullptr) {
    load_footer(&html_footer, &html_footer_buffer, html_footer_file,
                smart_footer ? html_prefix : nullptr, smart_footer ? html_suffix : nullptr);
  }
  if (mime_footer_file != nullptr) {
    load_footer(&mime_footer, &mime_footer_buffer, mime_footer_file, nullptr, nullptr);
  }

  process_section(true, true, nullptr);

  free_footers();
  flush_output_or_exit();
  std::exit(EX_OK);
}

}  // namespace trailmarker
