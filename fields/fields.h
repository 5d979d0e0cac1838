// fields/fields.h - the values of one sender's fields.
//
// Two fields are built in: "email", the sender's address, and "name",
// the directory's name for the sender (its "name" field, or else its "cn",
// as LDAP directories call it) or else the display name of the From:
// header.  Every other field is the directory's field of that name for the
// sender, and empty when the sender or the field is not in it (or there is
// no directory).
#pragma once

#include <string_view>
#include <utility>

#include "fields/directory.h"
#include "fields/sender.h"
#include "fields/template.h"

namespace trailmarker {

class sender_fields {
 public:
  // sender_fields - the fields of id, looked up in senders (null: none),
  // which logs to log
  sender_fields(sender_identity id, const sender_directory* senders, const reporter& log)
      : id_(std::move(id)) {
    if (senders != nullptr && !id_.address.empty())
      found_ = senders->find(id_.address, fields_, log);
  }

  // value - the field named (in lower case)
  std::string_view value(std::string_view name) const {
    if (name == "email") return id_.address;
    std::string_view found = field(name);
    if (name == "name" && found.empty()) found = field("cn");
    if (name == "name" && found.empty()) return id_.display_name;
    return found;
  }

  // lookup - value, as a template is filled with it
  field_lookup_t lookup() const {
    return [this](std::string_view name) { return value(name); };
  }

  const sender_identity& identity() const { return id_; }

  // found - what the directory said of the sender (not_found without one)
  lookup_t found() const { return found_; }

 private:
  std::string_view field(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
      if (n == name) return v;
    }
    return {};
  }

  sender_identity id_;
  field_map fields_;
  lookup_t found_ = lookup_t::not_found;
};

}  // namespace trailmarker
