// fields/fields.h - the values of one sender's fields.
//
// Two fields are built in: "email", the sender's address, and "name",
// the directory's name for the sender or else the display name of the
// From: header.  Every other field is the directory's column of that
// name for the sender, and empty when the sender or the column is not in
// it (or there is no directory).
#pragma once

#include <string_view>
#include <utility>

#include "fields/directory.h"
#include "fields/sender.h"
#include "fields/template.h"

namespace trailmarker {

class sender_fields {
 public:
  // sender_fields - the fields of id, looked up in senders (null: none);
  // senders outlives it
  sender_fields(sender_identity id, const directory* senders)
      : id_(std::move(id)),
        senders_(senders),
        row_(senders != nullptr && !id_.address.empty() ? senders->row_of(id_.address) : -1) {}

  // value - the field named (in lower case)
  std::string_view value(std::string_view name) const {
    if (name == "email") return id_.address;
    const std::string_view found = senders_ != nullptr ? senders_->value(row_, name) : "";
    if (name == "name" && found.empty()) return id_.display_name;
    return found;
  }

  // lookup - value, as a template is filled with it
  field_lookup_t lookup() const {
    return [this](std::string_view name) { return value(name); };
  }

  const sender_identity& identity() const { return id_; }

  // in_directory - whether the directory has an entry for the sender
  bool in_directory() const { return row_ >= 0; }

 private:
  sender_identity id_;
  const directory* senders_;
  long row_;
};

}  // namespace trailmarker
