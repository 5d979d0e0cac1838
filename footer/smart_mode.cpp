// footer/smart_mode.cpp - old-footer removal.
#include <algorithm>
#include <cstring>

#include "footer/text_section.h"

namespace trailmarker {

static int length_of(const char* s) { return static_cast<int>(std::strlen(s)); }

// The longest closing tag looked for at the edge of a quote.
static constexpr int max_closing_tag = 64;

// strip - take entries of run in on both sides for as long as any matches
void text_section::strip(const const_null_string* run, int& p, int& s) {
  bool pad_succeeded;
  do {
    pad_succeeded = false;
    for (const const_null_string* test = run; *test != nullptr; ++test) {
      const int l = length_of(*test);
      while (l <= buf_.filled() - s && buf_.buffer_begins_with(s, *test)) {
        s += l;
        pad_succeeded = true;
      }
      while (p - l >= 0 && buf_.buffer_begins_with(p - l, *test)) {
        p -= l;
        pad_succeeded = true;
      }
    }
  } while (pad_succeeded);
}

// find_pairs - try each group of pairs around p..s once; true if one matched
bool text_section::find_pairs(const const_null_string* pairs, int& p, int& s) {
  bool pair_succeeded = false;
  for (const const_null_string* group = pairs; *group != nullptr;) {
    const char* closing = group[0];
    const char* before = group[1];
    const const_null_string* variants = group + 2;
    const_null_string const* next = variants;
    while (*next != nullptr) ++next;
    ++next;  // past the null that ends the group

    const int l = length_of(closing);
    const int ll = length_of(before);
    if (l <= buf_.filled() - s && buf_.buffer_begins_with(s, closing) && p - ll >= 0 &&
        buf_.buffer_begins_with(p - ll, before)) {
      const int saved_prefix_pos = p;
      for (const const_null_string* opening = variants; *opening != nullptr; ++opening) {
        const int x = saved_prefix_pos - length_of(*opening);
        if (x < 0) continue;
        const int q = buf_.find_back(static_cast<unsigned char>((*opening)[0]), x);
        if (q < 0) continue;
        if (buf_.buffer_begins_with(q, *opening)) {
          s += l;
          p = q;
          pair_succeeded = true;
          break;
        }
      }
    }
    group = next;
  }
  return pair_succeeded;
}

void text_section::pad(const const_null_string* padding, const const_null_string* guts,
                       const const_null_string* pairs, int* prefix_pos, int* suffix_pos) {
  int p = *prefix_pos, s = *suffix_pos;
  for (;;) {
    strip(padding, p, s);
    const int definite_prefix_pos = p, definite_suffix_pos = s;
    // What the guts pass takes in counts only inside a tag pair.
    strip(guts, p, s);
    if (!find_pairs(pairs, p, s)) {
      *prefix_pos = definite_prefix_pos;
      *suffix_pos = definite_suffix_pos;
      return;
    }
  }
}

// ends_quote_block - whether the lone opening marker at p..e fills a quoted
// line of its own, after which its quote block holds only blank quoted lines:
// what a client leaves of an old footer when it drops the quoted signature
// from "-- " on and the marker stood above it.  Anything else keeps it.
bool text_section::ends_quote_block(char quote, int p, int e) {
  if (quote == '\0') return false;
  const char quote_string[] = {quote, '\0'};
  auto at = [this](int q, const char* t) { return read_text_at(q, t); };
  auto blank = [&at](int q) { return at(q, " ") || at(q, "\t"); };
  // Before it on its line: quoting characters and blanks, one quote at least.
  bool quoted = false;
  int q = p;
  for (; q > 0 && (blank(q - 1) || at(q - 1, quote_string)); --q) {
    if (at(q - 1, quote_string)) quoted = true;
  }
  if (!quoted || (q > 0 && !at(q - 1, "\n"))) return false;
  // After it: blanks to its line end, then lines of quotes and blanks alone
  // up to the first unquoted line or the end of the text.
  q = e;
  for (bool own_line = true;; own_line = false) {
    while (blank(q) || (!own_line && at(q, quote_string))) ++q;
    if (q >= buf_.read_position()) return true;
    // The text's own line ends: CR LF, or a bare LF in base64 text that had them.
    if (at(q, "\r\n")) {
      q += 2;
    } else if (at(q, "\n")) {
      ++q;
    } else {
      return false;
    }
    if (!at(q, quote_string)) return true;
  }
}

// at_quote_edge - whether the range p..s begins or ends the element named tag
// that holds it: only white space and opening tags lie between the element's
// opening tag and p, or only white space and closing tags between s and its
// closing tag.  A separator written there would only stand as blank space
// at the edge of the quote.
bool text_section::at_quote_edge(const char* tag, int p, int s) {
  auto at = [this](int q, const char* t) { return read_text_at(q, t); };
  auto blank = [&at](int q) { return at(q, " ") || at(q, "\t") || at(q, "\r") || at(q, "\n"); };
  const int tagl = length_of(tag);
  // names - whether the tag name at q is tag, whole
  auto names = [&](int q) {
    return q + tagl < buf_.read_position() && buf_.buffer_heads_case_insensitively(q, tag) &&
           (at(q + tagl, ">") || at(q + tagl, "/") || blank(q + tagl));
  };
  if (closes_element(tag, s, false)) return true;
  for (int q = p; q > 0;) {
    if (blank(q - 1)) {
      --q;
      continue;
    }
    if (!at(q - 1, ">")) break;
    // The tag's "<", with no other ">" between: a ">" of the text stays text.
    int open = q - 2;
    while (open > 0 && !at(open, "<") && !at(open, ">")) --open;
    if (!at(open, "<") || at(open, "</")) break;
    if (names(open + 1)) return true;
    q = open;
  }
  return false;
}

// closes_element - whether only white space and closing tags (and, with
// breaks, line breaks) lie between s and the closing tag of the element
// named tag
bool text_section::closes_element(const char* tag, int s, bool breaks) {
  auto at = [this](int q, const char* t) { return read_text_at(q, t); };
  auto blank = [&at](int q) { return at(q, " ") || at(q, "\t") || at(q, "\r") || at(q, "\n"); };
  const int tagl = length_of(tag);
  for (int q = s; q < buf_.read_position();) {
    if (blank(q)) {
      ++q;
      continue;
    }
    const bool line_break = breaks && buf_.buffer_heads_case_insensitively(q, "<br") &&
                            (at(q + 3, ">") || at(q + 3, "/") || at(q + 3, " "));
    if (!line_break && !at(q, "</")) break;
    if (!line_break && q + 2 + tagl < buf_.read_position() &&
        buf_.buffer_heads_case_insensitively(q + 2, tag) &&
        (at(q + 2 + tagl, ">") || at(q + 2 + tagl, "/") || blank(q + 2 + tagl))) {
      return true;
    }
    // A closing tag is short; no search runs on through the rest of the text.
    const int end = buf_.pos_of(">", q, std::min(buf_.read_position(), q + max_closing_tag));
    if (end < 0) break;
    q = end + 1;
  }
  return false;
}

// ends_quote_unspaced - whether the range p..s, after a quoted line's text,
// takes in the end of its quote and the unquoted line at s followed the
// last quoted line in it directly, with no blank line between
bool text_section::ends_quote_unspaced(char quote, int p, int s) {
  if (quote == '\0' || s >= buf_.read_position()) return false;
  const char quote_string[] = {quote, '\0'};
  auto at = [this](int q, const char* t) { return read_text_at(q, t); };
  // The line p stands on begins with the quoting character.
  int q = p;
  while (q > 0 && !at(q - 1, "\n")) --q;
  while (at(q, " ") || at(q, "\t")) ++q;
  if (q >= p || !at(q, quote_string)) return false;
  // Line ends after the last quoting character in the range: one only.
  int line_ends = 0;
  for (q = s - 1; q >= p && !at(q, quote_string); --q) {
    if (at(q, "\n")) ++line_ends;
  }
  if (q < p) return false;
  if (line_ends != 1) return false;
  // The line at s is unquoted: from its start only blanks stand before s.
  for (q = s - 1; q > p && !at(q, "\n"); --q) {
    if (!at(q, " ") && !at(q, "\t")) return false;
  }
  return true;
}

// quoted_line_at - with the footer placed above the quote, an old footer
// stands inside the quoted thread: the start of the quoted line whose
// quoting the range p..s took in (s lies among its leading quoting
// characters and blanks, with text after them), or -1.  Only then: at the
// end of a quote, where the end placement leaves old footers, the range is
// kept as it has always been.
int text_section::quoted_line_at(char quote, int p, int s) {
  if (place_ != footer_place::above_quote || quote == '\0') return -1;
  const char quote_string[] = {quote, '\0'};
  auto at = [this](int q, const char* t) { return read_text_at(q, t); };
  int line = s;
  while (line > p && !at(line - 1, "\n")) {
    if (!at(line - 1, quote_string) && !at(line - 1, " ") && !at(line - 1, "\t")) return -1;
    --line;
  }
  if (line <= p || !at(line, quote_string)) return -1;
  // Text follows on the line: it is no blank quoted line.
  for (int q = s; q < buf_.read_position() && !at(q, "\r") && !at(q, "\n"); ++q) {
    if (!at(q, quote_string) && !at(q, " ") && !at(q, "\t")) return line;
  }
  return -1;
}

// between_blocks - with the footer placed above the quote, whether the
// HTML range p..s stands after the close of a block element or before the
// opening of one (the next quote's attribution, mostly): the blocks keep
// the texts apart, and a separator would only stand as blank space
bool text_section::between_blocks(const text_kind& kind, int p, int s) {
  if (place_ != footer_place::above_quote || kind.quote_tag == nullptr) return false;
  auto blank = [this](int q) {
    const int c = byte_at(q);
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (blank(s)) ++s;
  int b = p;
  while (b > 0 && blank(b - 1)) --b;
  int open = b - 2;  // the "<" of the tag that ends before b
  while (open > 0 && byte_at(open) != '<' && byte_at(open) != '>' && b - open < 16) --open;
  for (const const_null_string* tag = html_block_tags; *tag != nullptr; ++tag) {
    if (heads_tag(s, *tag, false) ||
        (b > 0 && byte_at(b - 1) == '>' && heads_tag(open, *tag, true)))
      return true;
  }
  return false;
}

const char* text_section::remove_old_footers(const text_kind& kind, bool bare_lf) {
  const char* prefix = kind.prefix;
  const char* suffix = kind.suffix;
  const int prefixl = length_of(prefix), suffixl = length_of(suffix);
  const char* separator = nullptr;  // pending, after the last range removed
  int from = 0;                     // lone opening markers before this stay
  for (;;) {
    int prefix_pos = buf_.pos_of(prefix, from, buf_.read_position());
    if (prefix_pos < 0) break;
    int suffix_pos = buf_.pos_of(suffix, prefix_pos, buf_.read_position());
    if (suffix_pos >= 0) {
      // The prefix taken is the last one before the suffix.
      for (;;) {
        const int later_prefix_pos =
            buf_.pos_of(prefix, prefix_pos + prefixl, suffix_pos - prefixl);
        if (later_prefix_pos < 0 || later_prefix_pos >= suffix_pos) break;
        prefix_pos = later_prefix_pos;
      }
      suffix_pos += suffixl;
    } else {
      // No closing marker follows this one, nor any later one: each goes
      // alone where it ends a quote block.
      suffix_pos = prefix_pos + prefixl;
      // In HTML the quote is an element: the marker ends it when only line
      // breaks and closing tags follow it there.
      const bool ends_quote =
          kind.quote != '\0'
              ? ends_quote_block(kind.quote, prefix_pos, suffix_pos)
              : kind.quote_tag != nullptr && closes_element(kind.quote_tag, suffix_pos, true);
      if (!ends_quote) {
        from = suffix_pos;
        if (from >= buf_.read_position()) break;
        continue;
      }
    }
    pad(kind.padding, kind.guts, kind.pairs, &prefix_pos, &suffix_pos);
    const char* next = kind.replacement;
    if (kind.quote_tag != nullptr && at_quote_edge(kind.quote_tag, prefix_pos, suffix_pos)) {
      next = "";  // removed, and nothing stands in its place
    } else if (ends_quote_unspaced(kind.quote, prefix_pos, suffix_pos)) {
      next = plain_line_end;
    } else if (const int line = quoted_line_at(kind.quote, prefix_pos, suffix_pos); line >= 0) {
      suffix_pos = line;  // the quoted line after it keeps its quoting
      next = plain_line_end;
    } else if (between_blocks(kind, prefix_pos, suffix_pos)) {
      next = "";
    }
    buf_.add_replacement(prefix_pos, suffix_pos, nullptr);
    if (separator != nullptr) encode_text_line_ends(separator, bare_lf);
    buf_.encode_replacements();
    separator = next;
    from = 0;
  }
  return separator;
}

}  // namespace trailmarker
