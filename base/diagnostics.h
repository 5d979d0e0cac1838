// base/diagnostics.h - failure reporting, warnings and allocation.
//
// A run logs its warnings as they happen through a log_t it is given.  A
// failure ends the run with one fixed message and a mail-filter status: the
// resort_to_ functions throw it as a failure, which the run catches and
// hands back as its outcome, so that nothing below the programs ever ends
// the process.  No message ever has data formatted into it; the system error
// text (%m) is the errno captured where the failing call returned.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace trailmarker {

// outcome - how a run ended: status is a <sysexits.h> value (EX_OK when it
// succeeded); message is one of msg:: (null on success); with_errno asks for
// the system error text of error_number after it, and reason, when set, is
// the text given in its place; subject, when not empty, names what failed
// (a path, "in DIRECTORY", a user)
struct outcome {
  int status = 0;
  const char* message = nullptr;
  bool with_errno = false;
  int error_number = 0;
  std::string subject;
  const char* reason = nullptr;

  outcome() = default;

  outcome(int status_, const char* message_, bool with_errno_, int error_number_,
          std::string subject_ = {}, const char* reason_ = nullptr)
      : status(status_),
        message(message_),
        with_errno(with_errno_),
        error_number(error_number_),
        subject(std::move(subject_)),
        reason(reason_) {}

  // text - "message", then " subject" (its control bytes as \xNN, so that a
  // name cannot break the log line), then " (system error text)" or
  // " (reason)"; empty on success
  std::string text() const;
};

// failure - thrown to end a run; caught where the run started
struct failure {
  outcome result;
};

// log_t - where a run's log lines go.  priority is a syslog priority
// (LOG_ERR, LOG_WARNING); with_errno asks for the system error text of
// error_number to be appended as " (text)".
class log_t {
 public:
  virtual ~log_t() = default;
  virtual void write(int priority, const char* message, bool with_errno, int error_number) = 0;
};

// syslog_log - the system log, mail facility: "%s\n", or "%s (%m)\n" with
// errno set to the captured error
class syslog_log final : public log_t {
 public:
  void write(int priority, const char* message, bool with_errno, int error_number) override;
};

// reporter - the log of one run: each layer that warns holds a copy
class reporter {
 public:
  reporter() = default;

  explicit reporter(log_t* log) : log_(log) {}

  // warning - log message at warning priority and go on
  void warning(const char* message) const;

  // notice - log message at notice priority: something done as asked that
  // the mail system's administrator may want to see
  void notice(const char* message) const;

  // resort_to_warning - when true: warning(message)
  void resort_to_warning(bool when, const char* message) const {
    if (when) warning(message);
  }

 private:
  log_t* log_ = nullptr;  // null: nothing is logged
};

// alloc_or_exit - allocate s bytes or end the run with "out of memory" (71)
void* alloc_or_exit(std::size_t s);
// resort_to_exit - when true: end the run with message and status
void resort_to_exit(bool when, const char* message, int status);
// resort_to_errno - when true: end the run with message, the system error
// text of errno as it is now, and status
void resort_to_errno(bool when, const char* message, int status);

// Every message the program logs, each defined once.
namespace msg {
inline constexpr const char* std_stream_closed = "standard input or output is closed";
inline constexpr const char* unrecognised_option = "unrecognised commandline option";
inline constexpr const char* unexpected_argument = "unexpected commandline argument";
inline constexpr const char* unknown_signed_choice =
    "unknown --signed choice (strip, wrap or skip)";
inline constexpr const char* out_of_memory = "out of memory";
inline constexpr const char* usage_unknown_long_option = "unknown long option";
inline constexpr const char* usage_no_footer_file = "footer file missing after";
inline constexpr const char* usage_no_long_option_value = "value missing after";
inline constexpr const char* usage_long_option_no_value = "long option takes no value";
inline constexpr const char* error_opening_footer = "error opening footer file";
inline constexpr const char* error_seeking_footer_end = "error seeking end of footer file";
inline constexpr const char* error_footer_length = "error finding footer length";
inline constexpr const char* error_seeking_footer = "error seeking in footer file";
inline constexpr const char* error_reading_footer = "error reading footer";
inline constexpr const char* error_reading_input = "error reading input";
inline constexpr const char* cannot_create_temporary_file = "cannot create temporary file";
inline constexpr const char* cannot_create_temporary_stream = "cannot create temporary stream";
inline constexpr const char* cannot_seek_temporary_end = "cannot seek to end of temporary file";
inline constexpr const char* error_writing_temporary = "error writing to temporary file";
inline constexpr const char* error_seeking_temporary = "error seeking in temporary file";
inline constexpr const char* error_reading_temporary = "error reading temporary file";
inline constexpr const char* shunting_too_much = "internal error: shunting too much to disk";
inline constexpr const char* header_block_too_large = "internal error: header block too large";
inline constexpr const char* error_closing_temporary = "error closing temporary file";
inline constexpr const char* error_removing_temporary = "error removing temporary file";
inline constexpr const char* error_echoing = "error echoing";
inline constexpr const char* too_many_replacements = "internal error: too many replacements";
inline constexpr const char* unknown_encoding = "internal error: unknown encoding";
inline constexpr const char* error_encoding = "error encoding";
inline constexpr const char* error_encoding_string = "error encoding string";
inline constexpr const char* decoding_buffer_too_full = "internal error: decoding buffer too full";
inline constexpr const char* removing_more_than_decoded =
    "internal error: removing more than was decoded";
inline constexpr const char* decoding_from_disk = "internal error: decoding from disk";
inline constexpr const char* whitespace_not_in_memory =
    "unable to strip all whitespace; not enough in memory";
inline constexpr const char* whitespace_not_unread =
    "unable to strip all whitespace; not enough unread";
inline constexpr const char* base64_character_dropped =
    "base64 character that makes no byte dropped";
inline constexpr const char* unexpected_end_of_input = "unexpected end of input";
inline constexpr const char* too_many_mime_headers = "too many MIME headers";
inline constexpr const char* mime_header_too_long = "MIME header too long";
inline constexpr const char* no_boundary_given = "no boundary given";
inline constexpr const char* boundary_syntax = "error in boundary syntax";
inline constexpr const char* unrecognised_transfer_encoding = "unrecognised transfer encoding";
inline constexpr const char* missing_eol_at_boundary =
    "internal error: missing eol at section boundary";
inline constexpr const char* probably_unexpected_end = "probably unexpected end of input";
inline constexpr const char* error_echoing_string = "error echoing string";
inline constexpr const char* boundary_with_newline = "boundary with newline";
inline constexpr const char* changing_non_multipart =
    "internal error: changing non-multipart to mixed";
inline constexpr const char* unexpected_data_in_buffer =
    "internal error: unexpected data in buffer";
inline constexpr const char* nesting_too_deep = "MIME nesting too deep";
inline constexpr const char* footer_not_utf8 =
    "footer file is not UTF-8; used byte for byte (unknown-8bit where a part names no charset)";
inline constexpr const char* footer_not_added =
    "footer not added: the part's charset cannot hold it";
inline constexpr const char* footer_not_added_no_ascii =
    "footer not added: the part's charset does not write ASCII text as ASCII bytes";
inline constexpr const char* footer_not_added_unknown_charset =
    "footer not added: the part's charset is unknown to iconv";
inline constexpr const char* footer_not_added_not_utf8 =
    "footer not added: a footer file that is not UTF-8 cannot be written in the part's charset";
inline constexpr const char* unknown_footer_charset =
    "unknown footer charset: iconv does not convert it to UTF-8";
inline constexpr const char* footer_charset_needs_name = "a charset name is needed after";
inline constexpr const char* footer_not_in_its_charset =
    "footer file not valid in its charset; converted as far as it goes";
inline constexpr const char* error_opening_conversion = "error starting a charset conversion";
inline constexpr const char* error_converting = "error converting between charsets";
inline constexpr const char* conversions_not_loaded =
    "error starting a charset conversion: iconv cannot load its conversions";
inline constexpr const char* footer_not_added_headers_cut =
    "footer not added: the part's header block is cut off, so its headers cannot be rewritten";
inline constexpr const char* empty_input = "empty input; nothing written";
inline constexpr const char* only_a_signature =
    "the message is only a signature; passed through unchanged";
inline constexpr const char* signed_part_unchanged =
    "signed or encrypted part passed unchanged, without a footer";
inline constexpr const char* text_not_in_charset =
    "text not valid in its declared charset; converted as far as it goes";
inline constexpr const char* not_filtered = "not filtered";
inline constexpr const char* bad_skip_header =
    "malformed --skip-header rule (NAME:REGEX, a field name and a POSIX extended expression)";
inline constexpr const char* unknown_skip_choice =
    "unknown --skip choice (auto-generated, replies, or both with a comma)";
// Footer fields and the directory of senders.
inline constexpr const char* error_opening_directory = "error opening directory file";
inline constexpr const char* error_reading_directory = "error reading directory file";
inline constexpr const char* directory_unusable = "directory file not usable:";
inline constexpr const char* directory_empty = "no header row";
inline constexpr const char* directory_no_email_column = "no column named email";
inline constexpr const char* directory_not_utf8 = "not UTF-8";
inline constexpr const char* directory_quote_not_closed = "a quoted field is not closed";
inline constexpr const char* directory_text_after_quote = "text after a quoted field";
inline constexpr const char* directory_field_count = "not as many fields as the header row";
inline constexpr const char* directory_address_twice = "an address given twice";
inline constexpr const char* directory_column_twice = "a column named twice";
inline constexpr const char* directory_unavailable =
    "directory not answering; the sender's fields are not known";
inline constexpr const char* directory_not_answering =
    "directory not answering; footers filled with the built-in fields only";
inline constexpr const char* directory_cached_entry_used =
    "directory not answering; the last entry it gave used";
inline constexpr const char* bad_ldap_url =
    "not an LDAP URL (ldap://HOST[:PORT]/BASE?ATTRS?SCOPE?FILTER):";
inline constexpr const char* ldap_milter_only =
    "an LDAP directory is for trailmarker-milter, which keeps its answers:";
// What readers see: reports, opaque mail and bodies in several parts.
inline constexpr const char* report_unchanged = "the message is a report; passed through unchanged";
inline constexpr const char* report_part_unchanged = "a part is a report; passed through unchanged";
inline constexpr const char* opaque_part_unchanged =
    "opaque S/MIME or encrypted part passed unchanged: wrapped, only the footer would show";
inline constexpr const char* preview_too_long =
    "too much to look past for a later text part; this one taken as the last";
// --place=above-quote
inline constexpr const char* unknown_place_choice = "unknown --place choice (end or above-quote)";
inline constexpr const char* quote_too_far =
    "quoted text too far below its attribution to be seen; footer placed at the end";
}  // namespace msg

}  // namespace trailmarker
