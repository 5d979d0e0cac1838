// filter/exceptions.cpp - the header rules under which mail passes unchanged.
#include "filter/exceptions.h"

#include <sysexits.h>

#include <algorithm>
#include <cerrno>

#include "base/diagnostics.h"

namespace trailmarker {

static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

static bool blank(char c) { return c == ' ' || c == '\t'; }

bool parse_skip_list(std::string_view text, bool& auto_generated, bool& replies) {
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item == "auto-generated") {
      auto_generated = true;
    } else if (item == "replies") {
      replies = true;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// field_name_char - a printable ASCII byte other than the colon
static bool field_name_char(char c) { return c > ' ' && c < 0x7f && c != ':'; }

bool split_skip_header(std::string_view text, std::string& name, std::string& pattern) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  for (char c : text.substr(0, colon))
    if (!field_name_char(c)) return false;
  name = lowered(text.substr(0, colon));
  pattern = text.substr(colon + 1);
  return true;
}

exception_rules::exception_rules(bool auto_generated, bool replies,
                                 const std::vector<std::string>& headers)
    : auto_generated_(auto_generated), replies_(replies) {
  headers_.reserve(headers.size());
  for (const std::string& given : headers) {
    header_rule r;
    if (!split_skip_header(given, r.name, r.pattern) ||
        regcomp(&r.compiled, r.pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      for (header_rule& made : headers_) regfree(&made.compiled);
      throw failure{outcome{EX_USAGE, msg::bad_skip_header, false, 0, given}};
    }
    r.written = given.substr(0, given.find(':'));
    headers_.push_back(std::move(r));
  }
}

exception_rules::~exception_rules() {
  for (header_rule& r : headers_) regfree(&r.compiled);
}

namespace {
// field - one header field of the block, unfolded
struct field {
  std::string name;   // lower case
  std::string value;  // its line ends dropped, leading blanks too
};
}  // namespace

// fields_of - the block's fields in order; a line that is neither a field
// nor a continuation is passed over, as a mail reader would
static std::vector<field> fields_of(std::string_view block) {
  std::vector<field> out;
  bool open = false;  // a continuation line extends out.back()
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && blank(line.front())) {
      if (open) out.back().value += line;
      continue;
    }
    const std::size_t colon = line.find(':');
    open = colon != std::string_view::npos && colon > 0;
    if (!open) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    out.push_back({lowered(name), std::string(line.substr(colon + 1))});
  }
  for (field& f : out) {
    std::size_t lead = 0;
    while (lead < f.value.size() && blank(f.value[lead])) ++lead;
    f.value.erase(0, lead);
  }
  return out;
}

std::vector<std::string> field_values(std::string_view block, std::string_view name) {
  const std::string wanted = lowered(name);
  std::vector<std::string> values;
  for (field& f : fields_of(block))
    if (f.name == wanted) values.push_back(std::move(f.value));
  return values;
}

// first_token - a structured value's first word, comments and blanks before
// it skipped, in lower case: up to a blank, ';', '(' or the end
static std::string first_token(std::string_view value) {
  for (;;) {
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (!value.starts_with('(')) break;
    int depth = 0;
    std::size_t i = 0;
    for (; i < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '(') {
        ++depth;
      } else if (value[i] == ')' && --depth == 0) {
        break;
      }
    }
    value.remove_prefix(i < value.size() ? i + 1 : value.size());
  }
  std::size_t end = 0;
  while (end < value.size() && !blank(value[end]) && value[end] != ';' && value[end] != '(') ++end;
  return lowered(value.substr(0, end));
}

// plain_token - whether a token may stand in a log line as it is
static bool plain_token(std::string_view t) {
  if (t.empty() || t.size() > 40) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// auto_generated - which field says a machine sent the message, or ""
static std::string auto_generated(const std::vector<field>& fields) {
  for (const field& f : fields) {
    if (f.name == "auto-submitted") {
      const std::string token = first_token(f.value);
      if (token == "no") continue;
      return plain_token(token) ? "Auto-Submitted: " + token : "Auto-Submitted";
    }
    if (f.name == "precedence") {
      const std::string token = first_token(f.value);
      if (token == "bulk" || token == "junk" || token == "list") return "Precedence: " + token;
    }
    if (f.name == "list-id") return "List-Id";
    if (f.name == "list-unsubscribe") return "List-Unsubscribe";
    if (f.name == "content-type") {
      std::string type = first_token(f.value);
      // "multipart / report" is the same type to a MIME reader.
      std::erase_if(type, blank);
      if (type == "multipart/report") return "multipart/report";
    }
  }
  return {};
}

std::string exception_rules::reason(std::string_view block) const {
  if (!any()) return {};
  const std::vector<field> fields = fields_of(block);
  if (auto_generated_) {
    if (std::string which = auto_generated(fields); !which.empty())
      return "auto-generated (" + which + ")";
  }
  if (replies_) {
    for (const field& f : fields) {
      if (f.name == "in-reply-to") return "a reply (In-Reply-To)";
      if (f.name == "references") return "a reply (References)";
    }
  }
  for (const header_rule& r : headers_) {
    for (const field& f : fields) {
      if (f.name == r.name && regexec(&r.compiled, f.value.c_str(), 0, nullptr, 0) == 0)
        return "header " + r.written + " matches '" + r.pattern + "'";
    }
  }
  return {};
}

// block_end - where the block's empty line starts in held (npos: not held yet)
static std::size_t block_end(std::string_view held) {
  for (std::size_t start = 0; start < held.size();) {
    const std::size_t end = held.find('\n', start);
    if (end == std::string_view::npos) return std::string_view::npos;
    if (end == start || (end == start + 1 && held[start] == '\r')) return start;
    start = end + 1;
  }
  return std::string_view::npos;
}

block_replay::block_replay(byte_source& in) : in_(in) {
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    const std::size_t before = held_.size();
    held_.resize(before + chunk);
    const std::ptrdiff_t got =
        in_.read(reinterpret_cast<unsigned char*>(held_.data() + before), chunk);
    if (got < 0) {
      const int error = errno;
      throw failure{outcome{EX_IOERR, msg::error_reading_input, true, error}};
    }
    held_.resize(before + static_cast<std::size_t>(got));
    // Searched from the start each time: a few passes over at most
    // header_decision_max bytes.
    if (const std::size_t end = block_end(held_); end != std::string_view::npos) {
      block_size_ = end;
      return;
    }
    if (got == 0 || held_.size() >= header_decision_max) {
      block_size_ = std::min(held_.size(), header_decision_max);
      return;
    }
  }
}

std::ptrdiff_t block_replay::read(unsigned char* into, std::size_t n) {
  if (given_ < held_.size()) {
    const std::size_t count = std::min(n, held_.size() - given_);
    held_.copy(reinterpret_cast<char*>(into), count, given_);
    given_ += count;
    if (given_ == held_.size()) {  // all handed out: the memory goes back
      std::string().swap(held_);
      given_ = 0;
    }
    return static_cast<std::ptrdiff_t>(count);
  }
  return in_.read(into, n);
}

}  // namespace trailmarker
