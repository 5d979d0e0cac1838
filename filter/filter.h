// filter/filter.h - the library's entry: a filter made once from the
// options, run on one message at a time.
//
// A filter holds the options and the loaded footers and is read-only once
// made, so one filter serves many messages on many threads at once; each
// run has a state of its own (the buffer, its temporary file, the codecs,
// the saved headers) that lives only as long as the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/diagnostics.h"
#include "footer/quote_starts.h"

namespace trailmarker {

class sender_directory;  // fields/directory.h

// signed_handling - what is done with signed or encrypted mail, which a
// footer inside would break: multipart/signed, multipart/encrypted and
// opaque S/MIME (application/pkcs7-mime)
enum class signed_handling : unsigned char {
  strip,  // signatures dropped: multipart/signed becomes multipart/mixed
  wrap,   // the entity untouched, in a new multipart/mixed with the footer as a part after it
  skip,   // the entity passed unchanged, with a log line
};

// parse_signed_handling - "strip", "wrap" or "skip"; false for anything else
bool parse_signed_handling(std::string_view text, signed_handling& choice);

struct filter_options {
  const char* plain_footer_file = nullptr;               // -p
  const char* html_footer_file = nullptr;                // -h
  const char* mime_footer_file = nullptr;                // -P or -H
  bool html_mime_footer = false;                         // true for -H
  bool smart_footer = false;                             // -s
  signed_handling signed_mail = signed_handling::strip;  // --signed=
  // --footer-charset: the charset the footer files are written in, each
  // converted into UTF-8 when loaded; null: UTF-8
  const char* footer_charset = nullptr;
  // --skip=auto-generated, --skip=replies, --skip-header=NAME:REGEX: mail
  // passed as it came, decided on its top-level header block
  // (filter/exceptions.h)
  bool skip_auto_generated = false;
  bool skip_replies = false;
  std::vector<std::string> skip_headers{};
  // --directory: a CSV file of the senders' fields ("{{title}}" in a
  // footer), read once; directory_failure_status is the status a file that
  // cannot be read or used fails with (66 on the command line, 78 for a
  // daemon's configuration)
  const char* directory_file = nullptr;
  int directory_failure_status = 66;
  // A directory made by the caller (a daemon's LDAP directory), which
  // outlives the filter; it serves in place of directory_file.
  const sender_directory* directory = nullptr;
  // Whether a sender the directory cannot tell about (a server that does
  // not answer, with nothing kept) fails the run with 75
  // (directory_failure=defer) rather than fill only the built-in fields.
  bool defer_on_directory_failure = false;
  footer_place place = footer_place::end;  // --place=
};

struct run_options {
  // Where the temporary file for very large header blocks is created (null:
  // the working directory); it is unlinked as soon as it is created.
  const char* temporary_directory = nullptr;
  // For generated boundaries; 0: chosen from the system's random bytes.
  std::uint64_t seed = 0;
  // When set, told in a line what is done to each part: "part 2
  // (text/html, quoted-printable): HTML footer placed".
  std::function<void(const std::string&)> report;
  // When set, told why the message passes as it came under the skip rules
  // ("auto-generated (List-Id)") in place of the run's own log line
  // "not filtered: ...".
  std::function<void(const std::string&)> skipped;
  // The sender whose fields fill the footers (--sender, or the envelope
  // sender); null: the first address of the message's From: header.
  const char* sender = nullptr;
};

class filter {
 public:
  // filter - load the footer files and the directory; throws failure (66
  // when one cannot be opened, 74 when it cannot be read, 64 when iconv does
  // not know the footer charset or a --skip-header rule is malformed, 71 out
  // of memory; a directory that cannot be read or used:
  // directory_failure_status)
  filter(const filter_options& options, log_t& log);
  ~filter();
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;

  // run - filter one message from in to out (bare LF line ends both ways),
  // warnings logged to log as they happen.  It never throws; on a non-zero
  // status the output is incomplete and must not be used.  The failure's
  // line is left to the caller, in the outcome.
  outcome run(byte_source& in, byte_sink& out, log_t& log, const run_options& options = {}) const;

 private:
  struct footers;
  std::unique_ptr<footers> footers_;
};

}  // namespace trailmarker
