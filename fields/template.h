// fields/template.h - footer text with fields in it, filled per message.
//
// A field is "{{name}}", the name made of letters, digits, "_", "." and
// "-", compared without regard to ASCII case; "{{{{" writes "{{", and any
// other "{{" is text as it stands.  A footer is parsed once, when it is
// loaded, into its lines; filling it writes each line with the values in
// place of its fields, and leaves out entirely (its line end too) a line
// whose fields are all empty, so that "Phone: {{phone}}" disappears for a
// sender without a phone.  Values are written on one line each: a CR, LF
// or other control character in a value becomes a space.  In an HTML
// footer, values are escaped (& < > " ').
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trailmarker {

// field_name_character - whether c may stand in a field's name
constexpr bool field_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// field_lookup_t - the value of the field named (in lower case), "" for
// an unknown one
using field_lookup_t = std::function<std::string_view(std::string_view name)>;

class footer_template {
 public:
  // footer_template - text parsed; html: values are escaped when filled
  footer_template(std::string_view text, bool html);

  // has_fields - whether filling can give anything but the text itself
  // (fields, or "{{{{")
  bool has_fields() const { return has_fields_; }

  // fill - the text with each field's value from lookup, the lines whose
  // fields are all empty left out
  std::string fill(const field_lookup_t& lookup) const;

 private:
  // piece - literal text, or a field (its name in lower case)
  struct piece {
    std::string text;
    bool field;
  };

  struct line {
    std::vector<piece> pieces;
    bool has_field = false;
    bool line_end = false;  // ends in LF (all but, perhaps, the last)
  };

  void append_value(std::string& out, std::string_view value) const;

  std::vector<line> lines_;
  bool has_fields_ = false;
  bool html_ = false;
};

}  // namespace trailmarker
