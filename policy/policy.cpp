// policy/policy.cpp - the policy file's parser and the choice of footers.
//
// The file is read whole (at most policy_max_bytes), cut into logical lines
// of white-space separated words (a line that begins with white space
// continues the one before, as in the mail server's tables), and each line is
// one statement. Every word remembers its physical line, so an error names
// the line of the word at fault. The first error ends the parse.
//
// Addresses and domains are brought to one form before they are stored or
// looked up: ASCII case folded, one trailing dot dropped, Unicode labels
// converted to A-labels, a quoted local part unquoted. Nothing is folded
// beyond ASCII: Unicode case mapping and normalisation would need tables
// this library does not carry, so a Unicode domain is expected in lower case.
#include "policy/policy.h"

#include <iconv.h>
#include <regex.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace trailmarker {

// A policy is a few dozen lines; anything much larger is the wrong file
// (a mail log given by mistake), not a policy to be parsed.
inline constexpr std::size_t policy_max_bytes = 1 << 20;
// The limits of the domain name system: 63 octets a label, 253 a name.
inline constexpr std::size_t label_max = 63;
inline constexpr std::size_t domain_max = 253;

namespace {

// One choice the policy makes for a sender, or one internal domain, for which just pattern and
// line are filled. The parser stores set_name first, and parser::resolve turns it into sets once
// the whole file is read, so sets is empty until then. For a sender or default rule, line is where
// the set's name stands, not where the statement begins.
struct rule {
  std::string pattern;  // as written, for the log
  int line = 0;
  std::string set_name;   // as written: a set, or sets comma separated ("xmas,a"); empty: none
  std::vector<int> sets;  // indexes into the sets, -1 for none; the first open one is chosen
};

// Domains and domains-with-subdomains (".example.com"), each keyed by its
// normal form.
struct domain_table {
  // Keys in below carry no leading dot: ".example.com" is stored as "example.com", and its place
  // in this map is what records that subdomains count too. The same domain may therefore have an
  // entry in both maps, and find lets the exact one win.
  std::unordered_map<std::string, rule> exact, below;

  // find - the most specific entry for a domain in normal form: the domain
  // itself, then ".domain", then each parent's ".parent"
  const rule* find(std::string_view domain) const {
    // The domain must already be in normal form, as normal_domain returns it. A name in another
    // case or with a trailing dot would miss its entry without an error.
    if (auto i = exact.find(std::string(domain)); i != exact.end()) return &i->second;
    if (domain.starts_with('[')) return nullptr;  // an address literal has no parents
    // For "a.example.com" the keys tried are "a.example.com", "example.com" and "com", so the
    // longest matching suffix wins. The first round uses the whole domain, which is how
    // ".example.com" also covers "example.com" itself.
    for (std::string_view d = domain; !d.empty();) {
      if (auto i = below.find(std::string(d)); i != below.end()) return &i->second;
      std::size_t dot = d.find('.');
      if (dot == std::string_view::npos) break;
      d.remove_prefix(dot + 1);
    }
    return nullptr;
  }
};

// The bits of base beyond prefix must be zero, because contains masks the tested address but
// compares it with base as it stands. parse_network refuses a network that breaks this rule.
struct network {
  ip_address base;
  int prefix = 0;

  bool contains(const ip_address& a) const {
    // The two families do not match each other, so an IPv4 client that arrives as a mapped IPv6
    // address has to be unwrapped by the caller first, as outgoing does with ipv4_of_mapped.
    if (a.v6 != base.v6) return false;
    int bits = prefix;
    // Works through the prefix a byte at a time. With prefix 12 the first byte is compared under
    // 0xff, then 4 bits remain and the second is compared under 0xf0, the shift by 4 cut to a
    // byte. Prefix 0 runs no round and matches every address of the family.
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
      auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
      if ((a.bytes[i] & mask) != base.bytes[i]) return false;
    }
    return true;
  }
};

}  // namespace

// What a parsed policy holds. The parser fills it statement by statement, and decide reads it.
// Rules refer to sets by index into the vector, so the order of sets must not change once
// parser::resolve has run. The two skip settings are copied into the footer sets at the end of
// parser::run, which lets filter_options work from a footer_set alone.
struct policy::data {
  std::string file;
  std::vector<footer_set> sets;
  std::unordered_map<std::string, rule> addresses;  // "local@domain"
  domain_table domains;
  std::optional<rule> null_sender;
  std::optional<rule> fallback;  // the default line
  domain_table internal;
  bool outgoing_authenticated = false;
  std::vector<network> networks;
  std::vector<std::string> daemons;
  bool skip_auto_generated = false;       // skip auto-generated
  std::vector<std::string> skip_headers;  // skip header NAME REGEX, as "NAME:REGEX"
  int mode_line = 0;                      // where mode is given (0: not given)
  bool audit = false;                     // mode audit
};

const std::string& policy::file() const { return data_->file; }

const std::vector<footer_set>& policy::footer_sets() const { return data_->sets; }

bool policy::audit() const { return data_->audit; }

// Tells whether the policy says anything about outgoing mail. decide does not consult it: asked to
// check outgoing under a policy without such statements, it finds no message outgoing and gives no
// footer, so a caller has to settle that case itself.
bool policy::defines_outgoing() const {
  return data_->outgoing_authenticated || !data_->networks.empty() || !data_->daemons.empty();
}

// True when a rule names at least one footer set, whether or not that set is open today. Rules
// that say just "none" hold -1 alone and do not count. Internal domains are left out, since their
// rules choose no set.
bool policy::chooses_a_set() const {
  auto chooses = [](const rule& r) {
    return std::any_of(r.sets.begin(), r.sets.end(), [](int s) { return s >= 0; });
  };
  auto any_in = [&](const auto& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](const auto& e) { return chooses(e.second); });
  };
  const data& d = *data_;
  return (d.null_sender && chooses(*d.null_sender)) || (d.fallback && chooses(*d.fallback)) ||
         any_in(d.addresses) || any_in(d.domains.exact) || any_in(d.domains.below);
}

// Turns the set into the filter's command-line arguments. File options take two elements, the
// option and then its file; the others are a single "--name=value" element. Settings equal to
// "strip" or "end" are left out, which leaves the filter to its own default for them.
std::vector<std::string> footer_set::filter_options(const std::string& envelope_sender) const {
  std::vector<std::string> options;
  auto add = [&](const char* option, const std::string& file) {
    if (file.empty()) return;
    options.emplace_back(option);
    options.push_back(file);
  };
  add("-p", plain_file);
  add("-h", html_file);
  // One field holds the MIME footer's file for both forms, and mime_html alone tells them apart,
  // so at most one of -H and -P is given.
  add(mime_html ? "-H" : "-P", mime_file);
  if (smart) options.emplace_back("-s");
  if (!charset.empty()) options.push_back("--footer-charset=" + charset);
  if (signed_mail != "strip") options.push_back("--signed=" + signed_mail);
  if (skip_auto_generated || skip_replies) {
    options.push_back(std::string("--skip=") + (skip_auto_generated && skip_replies
                                                    ? "auto-generated,replies"
                                                : skip_auto_generated ? "auto-generated"
                                                                      : "replies"));
  }
  for (const std::string& rule : skip_headers) options.push_back("--skip-header=" + rule);
  if (!directory.empty()) options.push_back("--directory=" + directory);
  // The sender is passed on just for sets with fields_sender=envelope; for the others the argument
  // envelope_sender has no effect on the result.
  if (fields_of_envelope) options.push_back("--sender=" + envelope_sender);
  if (place != "end") options.push_back("--place=" + place);
  return options;
}

// --- names ------------------------------------------------------------------

static char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes of 0x80 and above pass through unchanged, so folding a UTF-8 string leaves its multi-byte
// sequences intact.
static std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// utf8_code_points - the code points of a UTF-8 string, or nothing when it
// is not UTF-8 (overlong forms, surrogates and values past U+10FFFF included)
static std::optional<std::vector<char32_t>> utf8_code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes. 0xc0 and 0xc1 are refused because they
    // could encode only values below 0x80, and 0xf5 upward because those values lie past U+10FFFF.
    int extra = b < 0x80                ? 0
                : b >= 0xc2 && b < 0xe0 ? 1
                : b >= 0xe0 && b < 0xf0 ? 2
                : b >= 0xf0 && b < 0xf5 ? 3
                                        : -1;
    // A sequence needs extra + 1 bytes, so having just extra left means it is cut short. This
    // check comes before the loop below, which indexes up to i + extra without testing the size
    // again.
    if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
    // The shifted mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for 1, 2 or 3
    // continuation bytes. The bytes c3 bc give 0xc3 & 0x1f = 3, then 3 << 6 | 0x3c = 0xfc.
    char32_t c = extra == 0 ? b : static_cast<char32_t>(b & (0x3f >> extra));
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    // Indexed by the count of continuation bytes, least holds the smallest value that needs that
    // length. A smaller one is an overlong form, which would give a single character several
    // spellings and so several keys.
    if (c < least[extra] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return std::nullopt;
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// punycode - the Bootstring encoding of a label's code points, the part of an
// A-label after "xn--"
static std::string punycode(const std::vector<char32_t>& input) {
  // The parameters are those that the Punycode standard fixes for domain names. With other values
  // the result would not match the A-labels that mail servers and DNS use. The 64-bit type leaves
  // ample room for delta, which can reach a code point difference times the label's length.
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // Bias adaptation after each inserted character. The first delta is divided by damp, since it
  // also spans the jump up from 0x80, and later ones by 2. The result sets the digit thresholds
  // for the next number, so it must agree exactly with what a decoder computes.
  auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  // ASCII characters are copied first, in their order, then a "-" if there were any. For "bücher"
  // this gives "bcher-", and the encoded insertions follow it.
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint64_t basic = out.size();
  if (basic > 0) out += '-';
  std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < input.size()) {
    // Finds the smallest code point not handled yet, as code points are inserted in rising order.
    // The start value 0x110000 lies above every valid one, and the outer loop's condition
    // guarantees that there is one left to find.
    std::uint64_t m = 0x110000;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Skipping a code point value costs one step for each place a character could be inserted,
    // which is handled + 1 places. For "bücher" that is (0xfc - 0x80) * 6 = 744, and the "b"
    // before the "ü" adds one more, making 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      // Writes delta as a number with variable digit thresholds, least significant digit first.
      // 745 with bias 72 gives digit 1 + 744 % 35 = 10, "k", leaving 21; then 1 + 20 % 35 = 21,
      // "v", leaving 0; then 0, "a". The whole label becomes "bcher-kva".
      for (std::uint64_t k = base;; k += base) {
        std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Expects a character already folded, so an upper-case letter would be refused. The underscore is
// no host name character but does occur in DNS names.
static bool domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// normal_domain - a domain in its normal form: lower case, no trailing dot,
// Unicode labels as A-labels; an address literal ("[192.0.2.1]") in lower case
static std::optional<std::string> normal_domain(std::string_view d, std::string& why) {
  // A literal keeps its brackets and is folded but not parsed as an address. Two spellings of the
  // same address therefore stay two different keys.
  if (d.starts_with('[')) {
    if (d.size() < 3 || !d.ends_with(']') ||
        d.substr(1, d.size() - 2).find_first_of("[]\\") != std::string_view::npos) {
      why = "malformed address literal";
      return std::nullopt;
    }
    return ascii_lower(d);
  }
  // One trailing dot marks a fully qualified name and is dropped, so both forms share a key. A
  // second dot is not forgiven: "a.." becomes "a.", whose last label is empty.
  if (d.ends_with('.')) d.remove_suffix(1);
  if (d.empty()) {
    why = "empty domain";
    return std::nullopt;
  }
  std::string out;
  // The condition is <= so that a name ending in a dot gets one more round and has its empty last
  // label refused. After the final label, start is d.size() + 1 and the loop ends.
  for (std::size_t start = 0; start <= d.size();) {
    std::size_t end = std::min(d.find('.', start), d.size());
    std::string label = ascii_lower(d.substr(start, end - start));
    if (label.empty()) {
      why = "empty label in domain";
      return std::nullopt;
    }
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
      auto points = utf8_code_points(label);
      if (!points) {
        why = "domain is neither ASCII nor UTF-8";
        return std::nullopt;
      }
      label = "xn--" + punycode(*points);
    }
    // The characters are checked after conversion, because punycode copies a label's ASCII
    // characters as they are. A space or slash in a label that also has Unicode letters is caught
    // here. The length check below likewise counts the converted form, the one that the limit
    // applies to.
    for (char c : label)
      if (!domain_char(c)) {
        why = std::string("character '") + c + "' in domain";
        return std::nullopt;
      }
    if (label.size() > label_max) {
      why = "domain label longer than 63 characters";
      return std::nullopt;
    }
    if (!out.empty()) out += '.';
    out += label;
    start = end + 1;
  }
  if (out.size() > domain_max) {
    why = "domain longer than 253 characters";
    return std::nullopt;
  }
  return out;
}

// normal_local - a local part: unquoted, its escapes resolved, lower case
static std::optional<std::string> normal_local(std::string_view l, std::string& why) {
  std::string out;
  if (l.starts_with('"')) {
    if (l.size() < 2 || !l.ends_with('"')) {
      why = "unclosed quote in local part";
      return std::nullopt;
    }
    l = l.substr(1, l.size() - 2);
    // A bare quote inside, or a backslash with nothing after it, is malformed. Otherwise a
    // backslash is dropped and the next character taken as it stands. The quoted and unquoted
    // spellings of one local part thus end up as the same text.
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '"' || (l[i] == '\\' && i + 1 == l.size())) {
        why = "malformed quoted local part";
        return std::nullopt;
      }
      if (l[i] == '\\') ++i;
      out += l[i];
    }
  } else {
    for (char c : l) {
      auto b = static_cast<unsigned char>(c);
      // The control character test has to come first: strchr also finds the terminating NUL, and b
      // <= ' ' has already caught a NUL byte by then. Bytes of 0x80 and above are accepted, so a
      // UTF-8 local part passes, without case folding beyond ASCII.
      if (b <= ' ' || b == 0x7f || std::strchr("()<>[]:;@\\,\"", c) != nullptr) {
        why = std::string("character '") + c + "' in local part";
        return std::nullopt;
      }
    }
    out = l;
  }
  if (out.empty()) {
    why = "empty local part";
    return std::nullopt;
  }
  return ascii_lower(out);
}

// domain_key - a domain pattern in normal form; below: it was written
// ".domain", for the domain and its subdomains
static std::optional<std::string> domain_key(std::string_view pattern, bool& below,
                                             std::string& why) {
  // The dot is taken off before normalising, since normal_domain would refuse it as an empty
  // label. The caller has to look at below to pick the right table, as the returned key no longer
  // shows the difference.
  below = pattern.starts_with('.');
  if (below) pattern.remove_prefix(1);
  if (below && pattern.starts_with('[')) {
    why = "an address literal has no subdomains";
    return std::nullopt;
  }
  return normal_domain(pattern, why);
}

namespace {
// When null is set, local and domain are empty and key() would be just "@", so callers test null
// before they look an address up.
struct address {
  bool null = false;
  std::string local, domain;  // normal forms

  std::string key() const { return local + '@' + domain; }
};
}  // namespace

static std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// parse_address - an envelope address with or without <>, a source route
// dropped; "" and "<>" are the null sender
static std::optional<address> parse_address(std::string_view text, std::string& why) {
  std::string_view t = trimmed(text);
  // Unequal results mean that one bracket is missing, which also covers a lone "<" or ">". The
  // substr below may therefore take one character off both ends.
  if (t.starts_with('<') != t.ends_with('>') || t == "<" || t == ">") {
    why = "unbalanced <>";
    return std::nullopt;
  }
  if (t.starts_with('<')) t = trimmed(t.substr(1, t.size() - 2));
  if (t.empty()) return address{true, {}, {}};
  if (t.starts_with('@')) {  // <@relay.example:user@example.com>
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
      why = "source route without ':'";
      return std::nullopt;
    }
    // Everything up to the first colon is the route, and the address proper follows. If nothing
    // follows, the search for "@" below fails with "no domain".
    t.remove_prefix(colon + 1);
  }
  std::size_t at = std::string_view::npos;
  // A quoted local part may itself contain "@", so the closing quote is looked for first, with a
  // backslash skipping two characters. In "a@b"@example.com the quote closes at index 4 and the
  // separator is at 5. Text between the quote and the "@" makes the address one without a domain.
  if (t.starts_with('"')) {
    std::size_t i = 1;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2u : 1u;
    if (i < t.size()) at = i + 1;
    if (at < t.size() && t[at] != '@') at = std::string_view::npos;
  } else {
    // The first "@" separates the two parts. A second one ends up in the domain, where domain_char
    // does not admit it.
    at = t.find('@');
  }
  if (at == std::string_view::npos || at >= t.size()) {
    why = "no domain";
    return std::nullopt;
  }
  auto local = normal_local(t.substr(0, at), why);
  if (!local) return std::nullopt;
  auto domain = normal_domain(t.substr(at + 1), why);
  if (!domain) return std::nullopt;
  return address{false, std::move(*local), std::move(*domain)};
}

// --- addresses of hosts -------------------------------------------------------

// parse_ipv4 - four decimal bytes; a leading zero is refused, being octal to
// some readers
static bool parse_ipv4(std::string_view s, std::uint8_t* out) {
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t len = 0;
    unsigned value = 0;
    // Up to four digits are read although three are allowed: the fourth makes len exceed 3 and so
    // refuses the number, and value stays below 10000.
    while (len < s.size() && len < 4 && s[len] >= '0' && s[len] <= '9')
      value = value * 10 + static_cast<unsigned>(s[len++] - '0');
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[0] == '0')) return false;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(len);
    if (i < 3) {
      if (!s.starts_with('.')) return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// ipv6_groups - the 16-bit groups of one side of "::", an IPv4 tail as two
static bool ipv6_groups(std::string_view s, std::vector<std::uint16_t>& groups, bool tail) {
  while (!s.empty()) {
    std::size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    // A dotted IPv4 part may stand just as the last group of the whole address. The caller passes
    // tail as false for the side before "::", where such a group then fails for being longer than
    // four characters.
    if (tail && colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parse_ipv4(g, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned value = 0;
    for (char c : g) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      value = value * 16 + static_cast<unsigned>(d);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.empty()) return false;  // a trailing single colon
  }
  return true;
}

// Accepts the forms in which a host address turns up in mail: bare, in brackets, and with the
// "IPv6:" tag of an address literal. A colon left after these are removed is what decides between
// IPv4 and IPv6.
std::optional<ip_address> parse_ip_address(std::string_view text) {
  std::string_view s = trimmed(text);
  if (s.starts_with('[') && s.ends_with(']')) s = s.substr(1, s.size() - 2);
  if (s.size() > 5 && ascii_lower(s.substr(0, 5)) == "ipv6:") s.remove_prefix(5);
  ip_address a;
  if (s.find(':') == std::string_view::npos) {
    if (!parse_ipv4(s, a.bytes.data())) return std::nullopt;
    return a;
  }
  a.v6 = true;
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!ipv6_groups(s, head, true) || head.size() != 8) return std::nullopt;
  } else {
    // Together the two sides may have at most 7 groups, so "::" stands for at least one. A second
    // "::" needs no test of its own: it leaves an empty group in the tail, which ipv6_groups
    // refuses.
    if (!ipv6_groups(s.substr(0, gap), head, false) ||
        !ipv6_groups(s.substr(gap + 2), tail, true) || head.size() + tail.size() > 7)
      return std::nullopt;
  }
  std::vector<std::uint16_t> all = head;
  // Fills the gap with zero groups. With two groups before "::" and one after, head grows from 2
  // to 7 and the tail is appended as the eighth. Without a gap the list has 8 groups already and
  // does not change.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return a;
}

// ipv4_of_mapped - the IPv4 address inside "::ffff:a.b.c.d"
static std::optional<ip_address> ipv4_of_mapped(const ip_address& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The prefix is ten zero bytes and two of 0xff; the IPv4 address is the four bytes after it. A
  // plain IPv4 address gives nothing here, so outgoing tests the original address as well.
  if (!a.v6 || std::memcmp(a.bytes.data(), prefix, sizeof prefix) != 0) return std::nullopt;
  ip_address v4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

// parse_network - ADDRESS/BITS, or one address; host bits must be zero
static std::optional<network> parse_network(std::string_view s, std::string& why) {
  std::size_t slash = s.find('/');
  auto base = parse_ip_address(s.substr(0, slash));
  if (!base) {
    why = "bad network '" + std::string(s) + "'";
    return std::nullopt;
  }
  int width = base->v6 ? 128 : 32;
  network net{*base, width};
  if (slash != std::string_view::npos) {
    std::string_view bits = s.substr(slash + 1);
    int value = 0;
    bool ok = !bits.empty() && bits.size() <= 3;
    for (char c : bits) {
      ok = ok && c >= '0' && c <= '9';
      value = value * 10 + (c - '0');
    }
    if (!ok || value > width) {
      why = "bad prefix length in network '" + std::string(s) + "'";
      return std::nullopt;
    }
    net.prefix = value;
  }
  network zeroed = net;
  // keep is the number of prefix bits that fall in byte i, from 0 to 8. Shifting 0xff00 right by
  // it and cutting to a byte gives the mask: 0xff for 8, 0xf0 for 4, 0 for 0. With /12 a second
  // byte of 20 becomes 16, and since that differs from what was written, the network is refused.
  for (std::size_t i = 0; i < 16; ++i) {
    int keep = std::clamp(net.prefix - static_cast<int>(i) * 8, 0, 8);
    zeroed.base.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  if (!(zeroed.base == net.base)) {
    why = "network '" + std::string(s) + "' has host bits set";
    return std::nullopt;
  }
  return net;
}

// parse_day - YYYY-MM-DD as YYYYMMDD, or 0 when it is no day of the calendar
static int parse_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return 0;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, sizes[3] = {4, 2, 2};
  for (std::size_t k = 0; k < 3; ++k) {
    for (char c : s.substr(starts[k], sizes[k])) {
      if (c < '0' || c > '9') return 0;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days in February, and the leap year test below then refuses the 29th in
  // other years. By that test 2000 is a leap year and 1900 would not be.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return 0;
  // Written this way, later days are larger numbers, so open_on can compare them as plain
  // integers. Zero is free to mean "not given" or "no such day".
  return year * 10000 + month * 100 + day;
}

// --- the file -------------------------------------------------------------------

namespace {

// text is a view into the policy text given to parser::run, so words must not outlive that call.
// What the policy keeps is copied into strings by the statement methods.
struct word {
  std::string_view text;
  int line;
};

// Parses one policy text into a policy::data. run cuts the text into statements and hands each to
// statement, which picks the method for its keyword. Each of these returns false after fail has
// set the error, and run stops there. Names of sets stay text until the end, when resolve replaces
// them by indexes. The file name and the data are held by reference and must outlive the parser.
class parser {
 public:
  parser(const std::string& file, policy::data& d) : file_(file), d_(d) {
    std::error_code ec;
    // File names in the policy are relative to the policy file's own directory, not to the
    // directory the program was started in. Making the base absolute keeps the stored paths valid
    // if the working directory changes later.
    base_ = std::filesystem::absolute(std::filesystem::path(file).parent_path(), ec);
  }

  bool run(std::string_view text);

  const std::string& error() const { return error_; }

 private:
  bool fail(int line, const std::string& reason) {
    error_ = file_ + ":" + std::to_string(line) + ": " + reason;
    return false;
  }

  bool statement(const std::vector<word>& w);
  bool set_statement(const std::vector<word>& w);
  bool sender_statement(const std::vector<word>& w);
  bool default_statement(const std::vector<word>& w);
  bool internal_statement(const std::vector<word>& w);
  bool outgoing_statement(const std::vector<word>& w);
  bool skip_statement(const std::vector<word>& w);
  bool mode_statement(const std::vector<word>& w);
  void set_choice(const word& w, rule& r);
  bool resolve(rule& r);

  std::string path(std::string_view value) const {
    // An absolute value replaces the base, by the rules of the path operator. Normalising works on
    // the text alone: it neither requires the file to exist nor follows links.
    return (base_ / std::filesystem::path(value)).lexically_normal().string();
  }

  const std::string& file_;
  policy::data& d_;
  std::filesystem::path base_;
  std::string error_;
  // Holds indexes into d_.sets and not pointers, because the vector may move its elements as sets
  // are added.
  std::unordered_map<std::string, int> set_index_;
};

bool parser::run(std::string_view text) {
  std::vector<word> words;
  int line = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    ++line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    for (char c : l) {
      auto b = static_cast<unsigned char>(c);
      // This check comes before comments are recognised, so a control character is refused inside
      // a comment as well. A tab is allowed, and one CR before the line end has already been taken
      // off.
      if ((b < ' ' && c != '\t') || b == 0x7f) return fail(line, "control character in line");
    }
    // Must be read before trimmed removes the leading blanks. Blank lines and comment lines are
    // then skipped without ending the statement, so a continuation may follow after them.
    bool continues = l.starts_with(' ') || l.starts_with('\t');
    l = trimmed(l);
    if (l.empty() || l.starts_with('#')) continue;
    if (!continues) {
      // A statement is handled when the next one begins, since only then is it known to have no
      // further continuation. The last one has no successor and is handled after the loop.
      if (!words.empty() && !statement(words)) return false;
      words.clear();
    } else if (words.empty()) {
      return fail(line, "continued line with nothing before it");
    }
    // A "#" opens a comment just at the start of a word; inside one, as in "a#b", it is an
    // ordinary character. Quotes have no meaning here, and a blank ends a word in any case.
    while (!l.empty() && !l.starts_with('#')) {
      std::size_t gap = std::min(l.find_first_of(" \t"), l.size());
      words.push_back({l.substr(0, gap), line});
      l = trimmed(l.substr(gap));
    }
  }
  if (!words.empty() && !statement(words)) return false;
  // Sets may be named before they are defined: resolved now, in line order.
  std::vector<rule*> rules;
  for (auto* r : {&d_.null_sender, &d_.fallback})
    if (*r) rules.push_back(&**r);
  for (auto* table : {&d_.addresses, &d_.domains.exact, &d_.domains.below})
    for (auto& entry : *table) rules.push_back(&entry.second);
  // The maps have no useful order of their own. Sorting by line makes the reported error the first
  // one in the file, and the same one each time.
  std::sort(rules.begin(), rules.end(),
            [](const rule* x, const rule* y) { return x->line < y->line; });
  for (rule* r : rules)
    if (!resolve(*r)) return false;
  // The skip statements hold for every set, wherever they stand.
  for (footer_set& set : d_.sets) {
    set.skip_auto_generated = d_.skip_auto_generated;
    set.skip_headers = d_.skip_headers;
  }
  return true;
}

bool parser::statement(const std::vector<word>& w) {
  std::string_view keyword = w[0].text;
  if (keyword == "set") return set_statement(w);
  if (keyword == "sender") return sender_statement(w);
  if (keyword == "default") return default_statement(w);
  if (keyword == "internal") return internal_statement(w);
  if (keyword == "outgoing") return outgoing_statement(w);
  if (keyword == "skip") return skip_statement(w);
  if (keyword == "mode") return mode_statement(w);
  return fail(w[0].line, "unknown keyword '" + std::string(keyword) +
                             "' (set, sender, default, internal, outgoing, skip, mode)");
}

static bool set_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool parser::set_statement(const std::vector<word>& w) {
  if (w.size() < 3) return fail(w[0].line, "'set' needs a name and its footer files");
  std::string name(w[1].text);
  // A comma is not among the allowed characters because resolve splits lists of sets at commas.
  // The name "none" is refused below for a similar reason: in a rule it stands for no set.
  for (char c : name)
    if (!set_name_char(c)) return fail(w[1].line, "bad footer set name '" + name + "'");
  if (name == "none") return fail(w[1].line, "'none' cannot name a footer set");
  if (auto i = set_index_.find(name); i != set_index_.end())
    return fail(w[1].line, "footer set '" + name + "' defined twice (first at line " +
                               std::to_string(d_.sets[static_cast<std::size_t>(i->second)].line) +
                               ")");
  footer_set s;
  s.name = name;
  s.line = w[0].line;
  for (std::size_t i = 2; i < w.size(); ++i) {
    std::string_view option = w[i].text;
    // Only the first "=" separates key and value, so a path or an LDAP URL may contain more of
    // them.
    std::size_t eq = option.find('=');
    std::string_view key = option.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : option.substr(eq + 1);
    if (key == "smart") {
      // Plain "smart" counts as yes, while "smart=" with nothing after it is an error. eq has to
      // be looked at, since value is empty in both cases.
      if (eq != std::string_view::npos && value != "yes" && value != "no")
        return fail(w[i].line, "'smart' takes yes or no");
      s.smart = value != "no";
      continue;
    }
    if (key == "charset") {
      if (value.empty()) return fail(w[i].line, "'charset' needs a name (charset=NAME)");
      const bool named = std::all_of(value.begin(), value.end(), [](char c) {
        return set_name_char(c) || c == ':' || c == '+';
      });
      if (!named) return fail(w[i].line, "bad charset name '" + std::string(value) + "'");
      s.charset = value;
      continue;
    }
    if (key == "signed") {
      if (value != "strip" && value != "wrap" && value != "skip")
        return fail(w[i].line, "'signed' takes strip, wrap or skip");
      s.signed_mail = value;
      continue;
    }
    if (key == "replies") {
      if (value != "skip" && value != "add") return fail(w[i].line, "'replies' takes skip or add");
      s.skip_replies = value == "skip";
      continue;
    }
    if (key == "from" || key == "until") {
      const int day = parse_day(value);
      if (day == 0)
        return fail(w[i].line, "'" + std::string(key) + "' takes a day, YYYY-MM-DD, not '" +
                                   std::string(value) + "'");
      (key == "from" ? s.open_from : s.open_until) = day;
      continue;
    }
    if (key == "directory_failure") {
      if (value != "defer" && value != "fill")
        return fail(w[i].line, "'directory_failure' takes defer or fill");
      s.defer_on_directory_failure = value == "defer";
      continue;
    }
    if (key == "directory_timeout" || key == "directory_cache") {
      // At most six digits, which keeps std::stoi within the range of int. Zero is refused for the
      // timeout but accepted for the cache.
      const bool digits =
          !value.empty() && value.size() <= 6 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || (key == "directory_timeout" && std::stoi(std::string(value)) == 0))
        return fail(w[i].line, "'" + std::string(key) + "' takes a number of seconds");
      (key == "directory_timeout" ? s.directory_timeout : s.directory_cache) =
          std::stoi(std::string(value));
      continue;
    }
    if (key == "fields_sender") {
      if (value != "from" && value != "envelope")
        return fail(w[i].line, "'fields_sender' takes from or envelope");
      s.fields_of_envelope = value == "envelope";
      continue;
    }
    if (key == "place") {
      if (value != "end" && value != "above-quote")
        return fail(w[i].line, "'place' takes end or above-quote");
      s.place = value;
      continue;
    }
    bool known = key == "dir" || key == "plain" || key == "html" || key == "mime" ||
                 key == "mime-html" || key == "directory";
    if (!known)
      return fail(w[i].line, "unknown footer set option '" + std::string(key) +
                                 "' (dir, plain, html, mime, mime-html, smart, charset, signed,"
                                 " replies, from, until, directory, fields_sender,"
                                 " directory_failure, directory_timeout, directory_cache, place)");
    if (value.empty())
      return fail(w[i].line, "footer set option '" + std::string(key) + "' needs a file (" +
                                 std::string(key) + "=FILE)");
    // Options take effect from left to right. "dir" sets the plain, HTML and MIME files at once,
    // so a "plain" after it replaces one of them, while a "plain" before it is overwritten. "mime"
    // and "mime-html" share one field, and the later one counts.
    if (key == "dir") {
      s.plain_file = s.mime_file = path(std::string(value) + "/footer.txt");
      s.html_file = path(std::string(value) + "/footer.html");
      s.mime_html = false;
    } else if (key == "plain") {
      s.plain_file = path(value);
    } else if (key == "html") {
      s.html_file = path(value);
    } else if (key == "directory") {
      // An LDAP URL stands as it is; a file is a path like the footers.
      const bool url = value.starts_with("ldap://") || value.starts_with("ldaps://") ||
                       value.starts_with("ldapi://");
      s.directory = url ? std::string(value) : path(value);
    } else {
      s.mime_file = path(value);
      s.mime_html = key == "mime-html";
    }
  }
  if (s.plain_file.empty() && s.html_file.empty() && s.mime_file.empty())
    return fail(w[0].line, "footer set '" + name + "' has no footer file");
  // Both days belong to the period, so equal values are valid and open the set for a single day.
  if (s.open_from != 0 && s.open_until != 0 && s.open_from > s.open_until)
    return fail(w[0].line,
                "footer set '" + name + "' closes before it opens (until= before from=)");
  // The index is taken before push_back, when size() is still the position the new set is about to
  // get.
  set_index_.emplace(name, static_cast<int>(d_.sets.size()));
  d_.sets.push_back(std::move(s));
  return true;
}

void parser::set_choice(const word& w, rule& r) {
  r.line = w.line;
  // "none" leaves set_name empty, which resolve turns into -1. In a list such as "xmas,none" the
  // word is kept and recognised there instead.
  if (w.text != "none") r.set_name = w.text;
}

// resolve - a rule's sets by name, once every set is known: one, or a list
// ("xmas,a", "xmas,none") of which the first open on the day is chosen
bool parser::resolve(rule& r) {
  if (r.set_name.empty()) {
    r.sets.push_back(-1);
    return true;
  }
  std::string_view names = r.set_name;
  // "xmas,none" becomes the index of xmas followed by -1. A stray comma leaves an empty name,
  // which no set can have, so it is reported as an unknown footer set. On success sets has at
  // least one element.
  for (;;) {
    const std::size_t comma = names.find(',');
    const std::string name(names.substr(0, comma));
    if (name == "none") {
      r.sets.push_back(-1);
    } else {
      auto i = set_index_.find(name);
      if (i == set_index_.end()) return fail(r.line, "unknown footer set '" + name + "'");
      r.sets.push_back(i->second);
    }
    if (comma == std::string_view::npos) return true;
    names.remove_prefix(comma + 1);
  }
}

bool parser::skip_statement(const std::vector<word>& w) {
  std::string_view kind = w.size() > 1 ? w[1].text : "";
  if (kind == "auto-generated" && w.size() == 2) {
    d_.skip_auto_generated = true;
    return true;
  }
  if (kind == "header" && w.size() == 4) {
    const std::string_view name = w[2].text;
    const bool named = std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x7f &&
             c != ':';
    });
    if (!named) return fail(w[2].line, "bad header name '" + std::string(name) + "'");
    const std::string pattern(w[3].text);
    regex_t compiled;
    // The expression is compiled here just to report a mistake with its line number, and is then
    // freed. What the policy keeps is the text, which filter_options passes on to the filter.
    const int failed = regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (failed != 0) {
      char why[256];
      regerror(failed, &compiled, why, sizeof why);
      return fail(w[3].line, "bad regular expression '" + pattern + "': " + why);
    }
    regfree(&compiled);
    // The name was checked to have no colon, so the first colon in the stored text is where the
    // expression begins, even if the expression has colons too.
    d_.skip_headers.push_back(std::string(name) + ":" + pattern);
    return true;
  }
  return fail(w[0].line, "'skip' takes 'auto-generated' or 'header NAME REGEX'");
}

bool parser::mode_statement(const std::vector<word>& w) {
  if (w.size() != 2 || (w[1].text != "audit" && w[1].text != "enforce"))
    return fail(w[0].line, "'mode' takes audit or enforce");
  // Lines are counted from 1, so a mode_line of 0 can only mean that no mode was given.
  if (d_.mode_line != 0)
    return fail(w[0].line, "second mode (first at line " + std::to_string(d_.mode_line) + ")");
  d_.mode_line = w[0].line;
  d_.audit = w[1].text == "audit";
  return true;
}

static bool insert_rule(std::unordered_map<std::string, rule>& table, const std::string& key,
                        rule r, int& first_line) {
  // emplace leaves an existing entry as it was, so on a duplicate first_line is the line of the
  // earlier rule. For a new key it is the line of the rule just added.
  auto [i, inserted] = table.emplace(key, std::move(r));
  first_line = i->second.line;
  return inserted;
}

bool parser::sender_statement(const std::vector<word>& w) {
  if (w.size() != 3) return fail(w[0].line, "'sender' needs a pattern and a footer set (or none)");
  std::string_view pattern = w[1].text;
  rule r;
  r.pattern = pattern;
  set_choice(w[2], r);
  std::string why;
  int first = 0;
  bool inserted = true;
  if (pattern == "<>") {
    if (d_.null_sender) {
      inserted = false;
      first = d_.null_sender->line;
    } else {
      d_.null_sender = std::move(r);
    }
  } else if (pattern.starts_with('@') && pattern.find(':') == std::string_view::npos) {
    // A pattern beginning with "@" and holding a colon may be an address with a source route, so
    // it goes on to parse_address. Without a colon it is a domain written with "@", which gets a
    // message of its own.
    return fail(w[1].line, "bad sender address '" + r.pattern + "': write a domain without '@'");
  } else if (pattern.find('@') != std::string_view::npos) {
    auto a = parse_address(pattern, why);
    if (!a || a->null) return fail(w[1].line, "bad sender address '" + r.pattern + "': " + why);
    inserted = insert_rule(d_.addresses, a->key(), std::move(r), first);
  } else {
    bool below = false;
    auto d = domain_key(pattern, below, why);
    if (!d) return fail(w[1].line, "bad sender domain '" + r.pattern + "': " + why);
    inserted = insert_rule(below ? d_.domains.below : d_.domains.exact, *d, std::move(r), first);
  }
  // The message uses pattern and not r.pattern, because r has been moved from by the time a
  // duplicate address or domain is found.
  if (!inserted)
    return fail(w[1].line, "second rule for sender '" + std::string(pattern) + "' (first at line " +
                               std::to_string(first) + ")");
  return true;
}

bool parser::default_statement(const std::vector<word>& w) {
  if (w.size() != 2) return fail(w[0].line, "'default' needs one footer set (or none)");
  if (d_.fallback)
    return fail(w[0].line,
                "second default (first at line " + std::to_string(d_.fallback->line) + ")");
  rule r;
  r.pattern = "default";
  set_choice(w[1], r);
  d_.fallback = std::move(r);
  return true;
}

bool parser::internal_statement(const std::vector<word>& w) {
  if (w.size() < 2) return fail(w[0].line, "'internal' needs at least one domain");
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view pattern = w[i].text;
    bool below = false;
    std::string why;
    // A domain listed twice is no error, unlike a second sender rule: emplace keeps the first
    // entry, and what counts later is just whether one exists.
    auto d = domain_key(pattern, below, why);
    if (!d) return fail(w[i].line, "bad internal domain '" + std::string(pattern) + "': " + why);
    rule r;
    r.pattern = pattern;
    r.line = w[i].line;
    (below ? d_.internal.below : d_.internal.exact).emplace(*d, std::move(r));
  }
  return true;
}

bool parser::outgoing_statement(const std::vector<word>& w) {
  std::string_view kind = w.size() > 1 ? w[1].text : "";
  if (kind == "authenticated" && w.size() == 2) {
    d_.outgoing_authenticated = true;
    return true;
  }
  if (kind == "network" && w.size() > 2) {
    // Networks and daemon names add up over several outgoing statements, and a message need match
    // just one of them.
    for (std::size_t i = 2; i < w.size(); ++i) {
      std::string why;
      auto net = parse_network(w[i].text, why);
      if (!net) return fail(w[i].line, why);
      d_.networks.push_back(*net);
    }
    return true;
  }
  if (kind == "daemon" && w.size() > 2) {
    for (std::size_t i = 2; i < w.size(); ++i) d_.daemons.emplace_back(w[i].text);
    return true;
  }
  return fail(w[0].line, "'outgoing' takes 'authenticated', 'network CIDR...' or 'daemon NAME...'");
}

}  // namespace

// Works on the text alone and opens none of the files it names; load_policy makes those checks
// afterwards. error is set just when nothing is returned.
std::optional<policy> parse_policy(std::string_view text, const std::string& file,
                                   std::string& error) {
  auto d = std::make_shared<policy::data>();
  d->file = file;
  parser p(file, *d);
  if (!p.run(text)) {
    error = p.error();
    return std::nullopt;
  }
  policy result;
  result.data_ = std::move(d);
  return result;
}

// charset_problem - what keeps the filter from converting footer files
// from charset
static std::optional<std::string> charset_problem(const std::string& charset) {
  const iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    iconv_close(cd);
    return std::nullopt;
  }
  // iconv_open reports EINVAL for a conversion it does not support. Other errors, such as running
  // out of memory or descriptors, say nothing about the name, so they get a different message.
  if (errno != EINVAL) return "cannot check charset '" + charset + "': " + std::strerror(errno);
  return "unknown charset '" + charset + "' (iconv does not convert it to UTF-8)";
}

// footer_file_problem - what keeps the filter from reading a footer file
static std::optional<std::string> footer_file_problem(const std::string& file,
                                                      const std::string& what = "footer file") {
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(st)) return "no " + what + " " + file;
  // Tested before opening, since opening a named pipe for reading would block until something
  // writes to it.
  if (!std::filesystem::is_regular_file(st)) return what + " " + file + " is not a regular file";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + what + " " + file;
  return std::nullopt;
}

std::optional<policy> load_policy(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = path + ": cannot open: " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  std::size_t got;
  // Reading stops once the text exceeds the limit, so at most one chunk more than that is held
  // however large the file is. A file of exactly policy_max_bytes is accepted.
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= policy_max_bytes)
    text.append(chunk, got);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int read_errno = errno;
  std::fclose(f);
  if (failed) {
    error = path + ": cannot read: " + std::strerror(read_errno);
    return std::nullopt;
  }
  if (text.size() > policy_max_bytes) {
    error = path + ": larger than " + std::to_string(policy_max_bytes) + " bytes";
    return std::nullopt;
  }
  auto p = parse_policy(text, path, error);
  if (!p) return std::nullopt;
  for (const footer_set& s : p->footer_sets()) {
    const auto set_error = [&](const std::string& problem) {
      error = path + ":" + std::to_string(s.line) + ": footer set '" + s.name + "': " + problem;
    };
    // A file that is named must exist, so "dir=" requires both footer.txt and footer.html in the
    // directory.
    for (const std::string* file : {&s.plain_file, &s.html_file, &s.mime_file}) {
      if (file->empty()) continue;
      if (auto problem = footer_file_problem(*file)) {
        set_error(*problem);
        return std::nullopt;
      }
    }
    // An LDAP URL has no file to check. Normalising a path reduces doubled slashes to one, so
    // "://" does not remain in a file name.
    if (!s.directory.empty() && s.directory.find("://") == std::string::npos) {
      if (auto problem = footer_file_problem(s.directory, "directory file")) {
        set_error(*problem);
        return std::nullopt;
      }
    }
    if (s.charset.empty()) continue;
    if (auto problem = charset_problem(s.charset)) {
      set_error(*problem);
      return std::nullopt;
    }
  }
  return p;
}

// --- the choice ---------------------------------------------------------------------

// outgoing - whether the policy calls the message outgoing; if not, why not
static bool outgoing(const policy::data& d, const message_facts& m, std::string& why) {
  // Any one of the three grounds is enough: a login, a client address in an outgoing network, or a
  // listener's name. why is written just when none of them holds, and it then mentions all three.
  if (d.outgoing_authenticated && m.authenticated) return true;
  if (m.client) {
    auto v4 = ipv4_of_mapped(*m.client);
    for (const network& net : d.networks)
      if (net.contains(*m.client) || (v4 && net.contains(*v4))) return true;
  }
  for (const std::string& name : d.daemons)
    if (name == m.daemon_name) return true;
  why = std::string("not outgoing (") + (m.authenticated ? "authenticated" : "not authenticated") +
        ", " + (m.client ? "client not in the outgoing networks" : "client unknown") + ", " +
        (m.daemon_name.empty() ? "no listener name" : "listener '" + m.daemon_name + "'") + ")";
  return false;
}

// internal - every recipient's domain is an internal one
static bool internal(const policy::data& d, const std::vector<std::string>& recipients) {
  // With no recipients, or no internal domains in the policy, the answer is no; otherwise the loop
  // would find nothing to object to and the message would lose its footer.
  if (recipients.empty() || (d.internal.exact.empty() && d.internal.below.empty())) return false;
  for (const std::string& r : recipients) {
    std::string why;
    auto a = parse_address(r, why);
    // One recipient that is outside, null or malformed makes the whole message not internal, so in
    // doubt the footer is added.
    if (!a || a->null || d.internal.find(a->domain) == nullptr) return false;
  }
  return true;
}

// today - the day of when (0: now) in the server's time zone, as YYYYMMDD
static int today(std::time_t when) {
  if (when == 0) when = std::time(nullptr);
  std::tm local{};
  // A failed conversion gives 0, which is below any opening day: open_on then treats sets with
  // from= as closed and sets with just until= as open.
  if (localtime_r(&when, &local) == nullptr) return 0;
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

static bool open_on(const footer_set& s, int day) {
  return (s.open_from == 0 || day >= s.open_from) && (s.open_until == 0 || day <= s.open_until);
}

// chosen - the rule's first set open on the day; the sets passed over as
// closed are named in the reason
static decision chosen(const policy::data& d, const rule& r, const std::string& what,
                       std::time_t when) {
  std::string where = what + " (line " + std::to_string(r.line) + ")";
  const int day = today(when);
  std::string closed;
  // The first entry that is none or an open set ends the search, so "xmas,none" gives no footer
  // outside the xmas period and anything after "none" is not reached. With "xmas,a" and xmas
  // closed, the result is a and the reason ends in "; not open: 'xmas'".
  for (int index : r.sets) {
    const std::string passed_over = closed.empty() ? "" : "; not open: " + closed;
    if (index < 0) return {std::nullopt, "no footer: " + where + " chooses none" + passed_over};
    const footer_set& s = d.sets[static_cast<std::size_t>(index)];
    if (open_on(s, day)) return {s, "footer set '" + s.name + "': " + where + passed_over};
    closed += (closed.empty() ? "'" : ", '") + s.name + "'";
  }
  return {std::nullopt, "no footer: " + where + ": no footer set open (" + closed + ")"};
}

// The tests run from the most general refusal to the most specific rule: outgoing, internal
// recipients, null sender, the exact address, the domain, the default. The first rule that matches
// is final. If it says none, or its sets are closed, the less specific ones are not tried.
decision decide(const policy& p, const message_facts& facts, bool check_outgoing) {
  const policy::data& d = *p.data_;
  std::string why;
  if (check_outgoing && !outgoing(d, facts, why)) return {std::nullopt, "no footer: " + why};
  if (internal(d, facts.recipients)) return {std::nullopt, "no footer: internal recipients"};
  auto sender = parse_address(facts.sender, why);
  // The null sender belongs to bounces and similar notices. It gets a footer just through a rule
  // for "<>" and does not fall back to the default.
  if (sender && sender->null) {
    if (d.null_sender) return chosen(d, *d.null_sender, "sender rule '<>'", facts.when);
    return {std::nullopt, "no footer: null sender"};
  }
  if (sender) {
    if (auto i = d.addresses.find(sender->key()); i != d.addresses.end())
      return chosen(d, i->second, "sender rule '" + i->second.pattern + "'", facts.when);
    if (const rule* r = d.domains.find(sender->domain))
      return chosen(d, *r, "sender rule '" + r->pattern + "'", facts.when);
  }
  // A sender that cannot be parsed matches no address or domain rule but still gets the default,
  // with the problem added to the reason. why holds parse_address's message here, as a refusal by
  // outgoing has already returned.
  std::string malformed = sender ? "" : "; sender address malformed: " + why;
  if (!d.fallback) return {std::nullopt, "no footer: no rule for the sender" + malformed};
  decision result = chosen(d, *d.fallback, "default", facts.when);
  result.reason += malformed;
  return result;
}

}  // namespace trailmarker
