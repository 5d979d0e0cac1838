// fields/directory.h - the senders' own fields, from a CSV file.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trailmarker {

class directory {
 public:
  // directory - read file; throws failure with status (its subject
  // "FILE:LINE", or the file where no line is to blame): the file cannot be
  // opened or read, or is not usable CSV
  directory(const char* file, int status);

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

}  // namespace trailmarker
