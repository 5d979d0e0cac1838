// fields/directory.cpp - reading a CSV directory.
#include "fields/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/diagnostics.h"
#include "codec/charset.h"

namespace trailmarker {

// Loads a CSV file of senders into memory and looks rows up by address. The constructor reads the
// whole file, takes the first record as column names and later ones as rows, and throws failure at
// the first fault. Stored and looked-up addresses go through the same trimming and ASCII
// lower-casing, so they match whatever their case. Cells lie in one flat sequence, row after row,
// which lookups index by row and column.
std::string address_key(std::string_view address) {
  std::string key(address);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Outer blanks go first so that the brackets can be seen at the ends; one pair is removed, and
// blanks inside it stay. "<>" becomes empty, which the constructor takes as no address.
std::string_view trimmed_address(std::string_view address) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!address.empty() && blank(address.front())) address.remove_prefix(1);
  while (!address.empty() && blank(address.back())) address.remove_suffix(1);
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = address.substr(1, address.size() - 2);
  }
  return address;
}

// read_whole - the contents of file; throws failure with status
static std::string read_whole(const char* file, int status) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
  // below then turns it away.
  const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw failure{outcome{status, msg::error_opening_directory, true, errno, file}};

  struct stat st {};

  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
    close(fd);
    throw failure{outcome{status, msg::error_opening_directory, true, error, file}};
  }
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int error = errno;
      close(fd);
      throw failure{outcome{status, msg::error_reading_directory, true, error, file}};
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

namespace {

// csv_reader - records of RFC 4180 text, one at a time
class csv_reader {
 public:
  explicit csv_reader(std::string_view text) : text_(text) {}

  // next - the next record's fields, false at the end; reason set (and
  // false) when the text is not CSV.  Empty lines are skipped.
  bool next(std::vector<std::string>& fields, const char*& reason) {
    fields.clear();
    while (at_ < text_.size() && (text_[at_] == '\n' || text_.substr(at_).starts_with("\r\n"))) {
      at_ += text_[at_] == '\n' ? 1u : 2u;
      ++line_;
    }
    if (at_ >= text_.size()) return false;
    // Set after the empty lines are skipped, so an error names the line where the record starts
    // even when a quoted field runs over several lines.
    record_line_ = line_;
    std::string field;
    for (;;) {
      // A quote opens a quoted field only as its first character; further on in an unquoted field
      // it is plain data.
      if (at_ < text_.size() && text_[at_] == '"') {
        ++at_;
        for (;;) {
          if (at_ >= text_.size()) {
            reason = msg::directory_quote_not_closed;
            return false;
          }
          const char c = text_[at_++];
          if (c == '"') {
            // A doubled quote stands for one: "a""b" gives a"b. A single one closes the field.
            if (at_ < text_.size() && text_[at_] == '"') {
              field += '"';
              ++at_;
              continue;
            }
            break;
          }
          // Line ends inside quotes count too, or later records would be reported on the wrong
          // line.
          if (c == '\n') ++line_;
          field += c;
        }
        if (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '\n' &&
            !text_.substr(at_).starts_with("\r\n")) {
          reason = msg::directory_text_after_quote;
          return false;
        }
      } else {
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '\n' &&
               !text_.substr(at_).starts_with("\r\n")) {
          field += text_[at_++];
        }
      }
      fields.push_back(std::move(field));
      field.clear();
      // The last record needs no line end.
      if (at_ >= text_.size()) return true;
      // After a comma another field always follows, even at the end of the text: "a," gives two
      // fields, the second empty.
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      at_ += text_[at_] == '\n' ? 1u : 2u;
      ++line_;
      return true;
    }
  }

  // record_line - the line the last record began on (1 the first)
  long record_line() const { return record_line_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  long line_ = 1;
  long record_line_ = 1;
};

}  // namespace

csv_directory::csv_directory(const char* file, int status) {
  std::string text = read_whole(file, status);
  std::string_view csv(text);
  // A leading UTF-8 byte order mark would otherwise become part of the first column's name, and
  // "email" there would not be recognised.
  if (csv.starts_with("\xEF\xBB\xBF")) csv.remove_prefix(3);
  csv_reader reader(csv);
  const auto unusable = [&](long line, const char* reason) {
    std::string where = file;
    if (line > 0) {
      where += ':';
      where.append(std::to_string(line));
    }
    return failure{outcome{status, msg::directory_unusable, false, 0, where, reason}};
  };
  std::vector<std::string> fields;
  const char* reason = nullptr;
  if (!reader.next(fields, reason))
    throw unusable(reader.record_line(), reason != nullptr ? reason : msg::directory_empty);
  // One past the last column, so a value left unchanged after the loop means no column is named
  // email.
  std::size_t key = fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!is_utf8(fields[i])) throw unusable(reader.record_line(), msg::directory_not_utf8);
    columns_.push_back(address_key(fields[i]));
    if (!column_of_.emplace(columns_.back(), i).second) {
      throw unusable(reader.record_line(), msg::directory_column_twice);
    }
    if (columns_.back() == "email") key = i;
  }
  if (key == fields.size()) throw unusable(reader.record_line(), msg::directory_no_email_column);
  for (;;) {
    if (!reader.next(fields, reason)) {
      if (reason != nullptr) throw unusable(reader.record_line(), reason);
      break;
    }
    if (fields.size() != columns_.size()) {
      throw unusable(reader.record_line(), msg::directory_field_count);
    }
    for (const std::string& f : fields) {
      if (!is_utf8(f)) throw unusable(reader.record_line(), msg::directory_not_utf8);
    }
    const std::string_view address = trimmed_address(fields[key]);
    // A row without an address is dropped before it takes an index entry or cells, so row numbers
    // and cells stay in step.
    if (address.empty()) continue;
    // Rows are numbered from 0 in order of acceptance. With 3 columns, row 2 starts at cell 6.
    const std::size_t row = index_.size();
    if (!index_.emplace(address_key(address), row).second) {
      throw unusable(reader.record_line(), msg::directory_address_twice);
    }
    for (std::string& f : fields) cells_.push_back(std::move(f));
  }
}

long csv_directory::row_of(std::string_view address) const {
  const auto found = index_.find(address_key(trimmed_address(address)));
  return found == index_.end() ? -1 : static_cast<long>(found->second);
}

// The name must already be in lower case, as the columns are stored; it is not folded here. Only a
// negative row is tested, so any other must come from row_of on this object.
std::string_view csv_directory::value(long row, std::string_view name) const {
  if (row < 0) return {};
  const auto column = column_of_.find(std::string(name));
  if (column == column_of_.end()) return {};
  return cells_[static_cast<std::size_t>(row) * columns_.size() + column->second];
}

bool is_ldap_url(const char* where) {
  const std::string_view w(where);
  return w.starts_with("ldap://") || w.starts_with("ldaps://") || w.starts_with("ldapi://");
}

// The caller's fields are emptied even when the address is not found; otherwise they are filled in
// the file's column order.
lookup_t csv_directory::find(std::string_view address, field_map& fields, const reporter&) const {
  fields.clear();
  const long row = row_of(address);
  if (row < 0) return lookup_t::not_found;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    fields.emplace_back(columns_[i], cells_[static_cast<std::size_t>(row) * columns_.size() + i]);
  }
  return lookup_t::found;
}

}  // namespace trailmarker
