// fields/template.cpp - parsing footer text into lines and fields, and
// filling it.
#include "fields/template.h"

namespace trailmarker {

// Splits footer text once into lines of literal and field pieces, which fill then joins with the
// values its lookup returns. A line that has fields is left out when all of them are empty, so the
// parser records for each line whether it has a field and whether it ended in LF. Values are
// escaped for HTML, while the footer's own text is written as it stands.
static constexpr std::string_view field_open = "{{";
static constexpr std::string_view field_close = "}}";
static constexpr std::string_view escaped_open = "{{{{";

// lower - ASCII letters of text in lower case
static std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

footer_template::footer_template(std::string_view text, bool html) : html_(html) {
  std::size_t at = 0;
  while (at < text.size()) {
    line l;
    std::size_t end = text.find('\n', at);
    l.line_end = end != std::string_view::npos;
    if (!l.line_end) end = text.size();
    const std::string_view row = text.substr(at, end - at);
    std::string literal;
    std::size_t i = 0;
    while (i < row.size()) {
      // Tested before field_open, which is a prefix of it. The line does not count as having a
      // field, so fill never drops it for this.
      if (row.substr(i).starts_with(escaped_open)) {
        literal += field_open;
        i += escaped_open.size();
        has_fields_ = true;
        continue;
      }
      if (row.substr(i).starts_with(field_open)) {
        std::size_t n = i + field_open.size();
        while (n < row.size() && field_name_character(row[n])) ++n;
        // A name needs at least one character and its close right behind it; otherwise one
        // character is copied as text and the scan resumes at the next.
        if (n > i + field_open.size() && row.substr(n).starts_with(field_close)) {
          if (!literal.empty()) l.pieces.push_back({std::move(literal), false});
          // A moved-from string has no specified content, so it is emptied before reuse.
          literal.clear();
          const std::size_t from = i + field_open.size();
          l.pieces.push_back({lower(row.substr(from, n - from)), true});
          l.has_field = true;
          has_fields_ = true;
          i = n + field_close.size();
          continue;
        }
      }
      literal += row[i++];
    }
    if (!literal.empty()) l.pieces.push_back({std::move(literal), false});
    lines_.push_back(std::move(l));
    // For a last line without LF this goes past the size and ends the loop; text ending in LF gets
    // no extra empty line.
    at = end + 1;
  }
}

void footer_template::append_value(std::string& out, std::string_view value) const {
  for (const char c : value) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for control
    // bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += ' ';  // a value stays on its line, and no control byte reaches mail
    } else if (!html_) {
      out += c;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
}

std::string footer_template::fill(const field_lookup_t& lookup) const {
  std::string out;
  bool open_line_end = false;  // the last line written ended in LF
  for (const line& l : lines_) {
    std::string written;
    bool any_value = false;
    for (const piece& p : l.pieces) {
      if (!p.field) {
        written += p.text;
        continue;
      }
      const std::string_view value = lookup(p.text);
      // One value is enough to keep the line; the empty fields beside it just add nothing.
      if (!value.empty()) any_value = true;
      append_value(written, value);
    }
    if (l.has_field && !any_value) {
      // The last line left out takes the line end before it along, so
      // that the text ends as it did.
      if (!l.line_end && open_line_end) out.pop_back();
      // With "A", an empty field line and a last empty field line, "A\n" is written, the middle
      // line leaves open_line_end true, and the last one removes that LF, giving "A".
      if (!l.line_end) open_line_end = false;
      continue;
    }
    out += written;
    if (l.line_end) out += '\n';
    open_line_end = l.line_end;
  }
  return out;
}

}  // namespace trailmarker
