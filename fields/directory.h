// fields/directory.h - the senders' own fields, from a CSV file or (in
// fields/ldap_directory.h) an LDAP server.
//
// The file is RFC 4180 CSV in UTF-8: a header row naming the columns, then
// one row per sender; fields may be quoted ("" is a quote in a quoted
// field, which may hold commas and line ends), rows end in CR LF or LF, a
// leading byte order mark is dropped and empty lines are skipped.  The
// column "email" (its name, like every column's, without regard to ASCII
// case) is the key, matched without regard to ASCII case; the other
// columns are the fields.  A row without an address is skipped; a row with
// another count of fields than the header, an address given twice, text
// that is not UTF-8 or a quote out of place make the file unusable.
//
// The file is read once, when the directory is made; lookups are then one
// hash each and the directory is never changed, so it is shared by threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/diagnostics.h"

namespace trailmarker {

// field_map - a sender's fields, by name in lower case
using field_map = std::vector<std::pair<std::string, std::string>>;

// lookup_t - what a directory says of an address
enum class lookup_t : unsigned char {
  found,
  not_found,
  unavailable,  // it cannot say (a server that does not answer), and keeps nothing for it
};

// sender_directory - where senders' fields come from; shared by the runs of
// a filter, on any thread
class sender_directory {
 public:
  virtual ~sender_directory() = default;

  // find - address's fields into fields (emptied first); what it logs goes
  // to log
  virtual lookup_t find(std::string_view address, field_map& fields, const reporter& log) const = 0;
};

// csv_directory - a CSV file, read once
class csv_directory final : public sender_directory {
 public:
  // csv_directory - read file; throws failure with status (its subject
  // "FILE:LINE", or the file where no line is to blame): the file cannot be
  // opened or read, or is not usable CSV
  csv_directory(const char* file, int status);

  lookup_t find(std::string_view address, field_map& fields, const reporter& log) const override;

  // row_of - the row of address, or -1 when it has none
  long row_of(std::string_view address) const;

  // value - the field named (in lower case) of row; "" when there is no
  // such column
  std::string_view value(long row, std::string_view name) const;

  // rows - how many senders it holds
  std::size_t rows() const { return index_.size(); }

 private:
  std::vector<std::string> columns_;  // lower case
  std::unordered_map<std::string, std::size_t> column_of_;
  std::vector<std::string> cells_;  // row by row, columns_.size() a row
  std::unordered_map<std::string, std::size_t> index_;
};

// trimmed_address - address without the blanks around it and the angle
// brackets of "<a@example.com>"
std::string_view trimmed_address(std::string_view address);

// address_key - address as directories match it: ASCII letters in lower case
std::string address_key(std::string_view address);

// directory_settings - how a directory is opened
struct directory_settings {
  int failure_status = 66;  // a file that cannot be used fails with it
  int timeout_seconds = 2;  // LDAP: a server that does not answer within it is away
  int cache_seconds = 300;  // LDAP: an entry is asked for again after it
};

// is_ldap_url - whether where names an LDAP server
// (ldap://HOST[:PORT]/BASE?ATTRS?SCOPE?FILTER) rather than a file
bool is_ldap_url(const char* where);

}  // namespace trailmarker
