// filter/exceptions.h - the mail that passes unchanged whatever footers are
// chosen, decided once on the message's top-level header block.
//
// The rules are the ones administrators ask for around a footer: mail a
// machine sent (Auto-Submitted other than "no", Precedence bulk, junk or
// list, a List-Id or List-Unsubscribe field, a top-level multipart/report),
// replies (In-Reply-To or References), and any field whose name and value
// an administrator gives (NAME:REGEX, the name without regard to ASCII case,
// the value a POSIX extended regular expression, unfolded, its leading
// blanks dropped).  The command line takes them as --skip= and
// --skip-header=, the policy as its skip statements and replies=skip; the
// milter, the wrapper and the command line all ask this one place.
//
// Only the first header_decision_max bytes of the block are looked at: a
// block longer than that is decided on what they hold.
#pragma once

#include <regex.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"

namespace trailmarker {

// No mail a server takes has a header block near this; it bounds what the
// decision holds in memory before the message is walked.
inline constexpr std::size_t header_decision_max = 1 << 20;

// parse_skip_list - "auto-generated", "replies" or both, comma separated, each
// setting its flag; false for anything else (the flags then as far as they got)
bool parse_skip_list(std::string_view text, bool& auto_generated, bool& replies);

// split_skip_header - NAME:REGEX split at its first colon; false when the
// name is empty or holds a byte no field name may hold, or the expression is
// empty
bool split_skip_header(std::string_view text, std::string& name, std::string& pattern);

// field_values - the values of the block's fields called name (any case),
// unfolded and without their leading blanks, in order
std::vector<std::string> field_values(std::string_view block, std::string_view name);

// exception_rules - the rules compiled, read-only once made (one serves many
// threads at once: regexec needs no more than the compiled expression)
class exception_rules {
 public:
  // exception_rules - throws failure (64) for a NAME:REGEX that does not
  // split or does not compile, the text given named
  exception_rules(bool auto_generated, bool replies, const std::vector<std::string>& headers);
  ~exception_rules();
  exception_rules(const exception_rules&) = delete;
  exception_rules& operator=(const exception_rules&) = delete;

  // any - whether there is a rule at all (none: no block need be read)
  bool any() const { return auto_generated_ || replies_ || !headers_.empty(); }

  // reason - why a message with this top-level header block (its lines as
  // they came, LF or CR LF ended) passes unchanged, e.g. "auto-generated
  // (Precedence: bulk)"; empty when no rule applies.  Only names and
  // fixed tokens of the message reach the text.
  std::string reason(std::string_view block) const;

 private:
  struct header_rule {
    std::string name;     // lower case
    std::string written;  // the name as given, for the reason
    std::string pattern;
    regex_t compiled;
  };

  bool auto_generated_ = false;
  bool replies_ = false;
  std::vector<header_rule> headers_;
};

// block_replay - a source whose top-level header block is read first and
// kept, then handed out again ahead of the rest of the input
class block_replay final : public byte_source {
 public:
  // block_replay - reads in up to the block's empty line (or the end of
  // input, or header_decision_max bytes); throws failure (74) when reading fails
  explicit block_replay(byte_source& in);

  // block - the top-level header block as read, its empty line excluded
  std::string_view block() const { return std::string_view(held_).substr(0, block_size_); }

  std::ptrdiff_t read(unsigned char* into, std::size_t n) override;

 private:
  byte_source& in_;
  std::string held_;  // read ahead, handed out from given_ on
  std::size_t block_size_ = 0;
  std::size_t given_ = 0;
};

}  // namespace trailmarker
