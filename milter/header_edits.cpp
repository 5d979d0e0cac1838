// milter/header_edits.cpp - header fields in and out of the block, and the
// edits between two blocks.
#include "milter/header_edits.h"

namespace trailmarker {

// Turns header fields into "name:value" lines and back, and compares two field lists to get the
// edits between them. Writing and parsing a block must use the same with_leading_space, or values
// can gain or lose a blank on the way. Fields are paired by lowered name and by position within
// that name, so the order of both lists matters, and the edits are to be applied in the order
// returned.
static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A CR is dropped only when LF follows at once: "a\r\n b" becomes "a\n b", while a lone CR
    // stays.
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    out += value[i];
  }
  return out;
}

std::string header_line(const header_field& field, bool with_leading_space) {
  std::string line = field.name;
  line += ':';
  if (!with_leading_space && !field.value.empty()) line += ' ';
  line += field.value;
  line += '\n';
  return line;
}

bool parse_header_block(std::string_view block, bool with_leading_space,
                        std::vector<header_field>& fields) {
  fields.clear();
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // Without a last line feed, end is npos and end + 1 wraps to 0, so the same line would be
    // parsed for ever.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields.empty()) return false;
      // The continuation keeps its own blank or tab: "X: a" and then "\tb" give "a\n\tb", the form
      // header_value leaves, so an untouched folded field compares equal.
      fields.back().value += '\n';
      fields.back().value += line;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = line.substr(colon + 1);
    // The server strips the one blank it puts back when it writes the field.
    if (!with_leading_space && !value.empty() && value[0] == ' ') value.remove_prefix(1);
    fields.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return true;
}

bool header_value_fits(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\n') continue;
    if (i + 1 == value.size() || (value[i + 1] != ' ' && value[i + 1] != '\t')) return false;
  }
  return true;
}

bool header_name_fits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

std::vector<header_edit> header_edits(const std::vector<header_field>& before,
                                      const std::vector<header_field>& after) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // An added field goes after all others, so the fields kept are those that
  // stay `after`'s first ones: as many of them as are found in `before` in
  // order, each at the first field of its exact name.  Every other old field
  // is removed, and `after`'s fields from the first one not found are added.
  std::vector<std::size_t> kept_as(before.size(), none);
  std::size_t first_added = 0;
  for (std::size_t i = 0; first_added < after.size(); ++first_added, ++i) {
    while (i < before.size() && before[i].name != after[first_added].name) ++i;
    if (i == before.size()) break;
    kept_as[i] = first_added;
  }

  // index_of - before[i]'s index among the fields of its name still there, from 1
  std::vector<bool> removed(before.size(), false);
  auto index_of = [&](std::size_t i) {
    int index = 1;
    for (std::size_t k = 0; k < i; ++k) {
      if (!removed[k] && names_equal(before[k].name, before[i].name)) ++index;
    }
    return index;
  };
  std::vector<header_edit> edits;
  // From the last one back, so that no removal moves the index of another.
  for (std::size_t i = before.size(); i-- > 0;) {
    if (kept_as[i] != none) continue;
    edits.push_back({edit_kind::remove, before[i].name, index_of(i), {}});
    removed[i] = true;
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (kept_as[i] == none) continue;
    const std::string& value = after[kept_as[i]].value;
    if (value != before[i].value) {
      edits.push_back({edit_kind::change, before[i].name, index_of(i), value});
    }
  }
  for (std::size_t j = first_added; j < after.size(); ++j) {
    edits.push_back({edit_kind::add, after[j].name, 0, after[j].value});
  }
  return edits;
}

}  // namespace trailmarker
