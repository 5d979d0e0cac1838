// milter/header_edits.cpp - header fields in and out of the block, and the
// edits between two blocks.
#include "milter/header_edits.h"

#include <map>

namespace trailmarker {

// Turns header fields into "name:value" lines and back, and compares two field lists to get the
// edits between them. Writing and parsing a block must use the same with_leading_space, or values
// can gain or lose a blank on the way. Fields are paired by lowered name and by position within
// that name, so the order of both lists matters, and the edits are to be applied in the order
// returned.
static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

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

std::vector<header_edit> header_edits(const std::vector<header_field>& before,
                                      const std::vector<header_field>& after) {
  // Positions of each name's fields, in order, keyed by the lowered name.
  std::map<std::string, std::vector<std::size_t>> old_by_name;
  std::map<std::string, std::vector<std::size_t>> new_by_name;
  for (std::size_t i = 0; i < before.size(); ++i) old_by_name[lowered(before[i].name)].push_back(i);
  for (std::size_t i = 0; i < after.size(); ++i) new_by_name[lowered(after[i].name)].push_back(i);

  std::vector<header_edit> edits;
  std::vector<header_edit> removals;
  for (const auto& [key, olds] : old_by_name) {
    auto found = new_by_name.find(key);
    std::size_t kept = found == new_by_name.end() ? 0 : found->second.size();
    for (std::size_t n = 0; n < olds.size(); ++n) {
      const header_field& old_field = before[olds[n]];
      int index = static_cast<int>(n + 1);
      // With three old fields and one new, n = 0 is compared in place, and n = 1 and 2 become
      // removals with index 2 and 3.
      if (n >= kept) {
        removals.push_back({edit_kind::remove, old_field.name, index, {}});
      } else if (after[found->second[n]].value != old_field.value) {
        edits.push_back({edit_kind::change, old_field.name, index, after[found->second[n]].value});
      }
    }
  }
  // From the last one back, so that no removal moves the index of another.
  edits.insert(edits.end(), removals.rbegin(), removals.rend());

  std::map<std::string, std::size_t> seen;
  for (const header_field& field : after) {
    std::string key = lowered(field.name);
    auto old = old_by_name.find(key);
    std::size_t old_count = old == old_by_name.end() ? 0 : old->second.size();
    // With one old field and two new ones, the first counts 1 and was paired above; the second
    // counts 2 and is added.
    if (++seen[key] > old_count) edits.push_back({edit_kind::add, field.name, 0, field.value});
  }
  return edits;
}

}  // namespace trailmarker
