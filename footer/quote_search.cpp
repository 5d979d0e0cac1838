// footer/quote_search.cpp - finding where the quoted earlier message of a
// reply or a forward begins, so that the footer goes above it.
//
// The search runs while the section is walked: before the walk writes the
// oldest text held, the quote starts among it are looked for, each judged
// on the text held after it (up to the ring's size).  The first one found
// decides: above it when only the quote follows, at the end when newest
// text follows it too.  An attribution whose quote is not yet held when it
// must be written is given up, with a warning.  Nothing more is held than
// the walk holds anyway; what is read again is a quote, once, and the few
// hundred bytes after each stretch written, where a line that begins in it
// may end.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "footer/text_section.h"

namespace trailmarker {

namespace {

// The first bytes of the plain quote starts, for a quick test at each line tried.
constexpr std::array<bool, 256> plain_heads = [] {
  std::array<bool, 256> heads{};
  for (const plain_quote_start& e : plain_quote_starts) {
    heads[static_cast<unsigned char>(e.line[0])] = true;
  }
  return heads;
}();

// The first letters of the HTML quote starts' element names, either case.
constexpr std::array<bool, 256> html_heads = [] {
  std::array<bool, 256> heads{};
  for (const html_quote_start& e : html_quote_starts) {
    const auto c = static_cast<unsigned char>(e.tag[0]);
    heads[c] = true;
    heads[c - 'a' + 'A'] = true;
  }
  return heads;
}();

// The lengths of each HTML quote start's name and of what its tag holds,
// so that most tags are told apart without a comparison.
struct html_lengths {
  std::size_t tag, holds;
};

constexpr std::array<html_lengths, std::size(html_quote_starts)> html_lengths_of = [] {
  std::array<html_lengths, std::size(html_quote_starts)> lengths{};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    lengths[i] = {std::string_view(html_quote_starts[i].tag).size(),
                  std::string_view(html_quote_starts[i].holds).size()};
  }
  return lengths;
}();

// The most an attribution line may take, its run-on line included.
constexpr int max_attribution = 400;

int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int text_section::byte_at(int q) {
  const unsigned char* bytes = nullptr;
  if (q < 0 || q >= buf_.read_position()) return EOF;
  if (buf_.held_span(q, &bytes) > 0) return *bytes;
  char c = 0;  // on disk
  buf_.copy_range(q, q + 1, &c);
  return static_cast<unsigned char>(c);
}

bool text_section::heads_tag(int q, const char* name, bool closing) {
  if (byte_at(q) != '<') return false;
  ++q;
  if (closing) {
    if (byte_at(q) != '/') return false;
    ++q;
  }
  for (; *name != '\0'; ++name, ++q) {
    if (lower(byte_at(q)) != *name) return false;
  }
  const int c = byte_at(q);
  return c == '>' || c == '/' || blank(c);
}

void text_section::start_quote_search(const char* footer, bool html, encoding_t decoding) {
  quote_ = quote_search{};
  quote_.armed = place_ == footer_place::above_quote && footer != nullptr;
  quote_.html = html;
  quote_.footer = footer;
  quote_.decoding = decoding;
}

void text_section::before_leaving(void* self, int n) {
  auto& t = *static_cast<text_section*>(self);
  if (t.quote_.armed) t.settle_quote(n, false);
}

void text_section::settle_quote(int n, bool all_held) {
  const quote_found f = find_quote_start(n, all_held);
  if (f.verdict == quote_verdict::none) {
    quote_.line_start = n > 0 ? byte_at(n - 1) == '\n' : quote_.line_start;
    return;
  }
  quote_.armed = false;
  if (f.verdict == quote_verdict::too_far) log_.warning(msg::quote_too_far);
  if (f.verdict == quote_verdict::above) place_above(f.at);
}

text_section::quote_found text_section::find_quote_start(int to, bool all_held) {
  return quote_.html ? find_html_quote_start(to, all_held) : find_plain_quote_start(to, all_held);
}

// The tags are looked at one by one: at each "<" the name's first letter
// tells whether a quote start may begin there.
text_section::quote_found text_section::find_html_quote_start(int to, bool all_held) {
  for (int q = 0; q < to;) {
    const unsigned char* bytes = nullptr;
    const int held = buf_.held_span(q, &bytes);
    if (held == 0) {  // not in memory: a byte at a time
      if (byte_at(q) == '<' && html_heads[static_cast<unsigned char>(byte_at(q + 1))]) {
        const quote_found f = html_quote_at(q, all_held);
        if (f.verdict != quote_verdict::none) return f;
      }
      ++q;
      continue;
    }
    const int run = std::min(held, to - q);
    const unsigned char* const end = bytes + run;
    for (const unsigned char* s = bytes;; ++s) {
      s = static_cast<const unsigned char*>(std::memchr(s, '<', static_cast<std::size_t>(end - s)));
      if (s == nullptr) break;
      const int at = q + static_cast<int>(s - bytes);
      const int next = s + 1 < end ? s[1] : byte_at(at + 1);
      if (!html_heads[static_cast<unsigned char>(next)]) continue;
      const quote_found f = html_quote_at(at, all_held);
      if (f.verdict != quote_verdict::none) return f;
    }
    q += run;
  }
  return {};
}

// Plain text is not looked at line by line: every plain quote start ends
// its line (or, an attribution, its run-on line) in one of a few bytes, so
// only the lines ending in them are tried, from their starts.  A line that
// begins before to may end up to max_attribution bytes after it.
text_section::quote_found text_section::find_plain_quote_start(int to, bool all_held) {
  const int limit = std::min(buf_.read_position(), to + max_attribution);
  quote_found first;
  int first_at = to;  // only earlier starts are tried
  // line_start_before - the start of the line that holds q, or -1 when it
  // begins before what is held or more than max_attribution back
  auto line_start_before = [&](int q) {
    for (int b = q; b > 0 && q - b <= max_attribution; --b) {
      if (byte_at(b - 1) == '\n') return b;
    }
    return q <= max_attribution && quote_.line_start ? 0 : -1;
  };
  auto try_start = [&](int p) {
    if (p < 0 || p >= first_at || !plain_heads[static_cast<unsigned char>(byte_at(p))]) return;
    const quote_found f = plain_quote_at(p, all_held);
    if (f.verdict == quote_verdict::none) return;
    first = f;
    first_at = p;
  };
  for (const char* c = plain_quote_line_ends; *c != '\0'; ++c) {
    for (int q = 0; q < limit;) {
      const unsigned char* bytes = nullptr;
      int run = buf_.held_span(q, &bytes);
      if (run == 0) {  // not in memory: a byte at a time
        bytes = nullptr;
        run = 1;
      }
      run = std::min(run, limit - q);
      for (int i = 0; i < run; ++i) {
        if (bytes != nullptr) {
          const void* hit = std::memchr(bytes + i, *c, static_cast<std::size_t>(run - i));
          if (hit == nullptr) break;
          i = static_cast<int>(static_cast<const unsigned char*>(hit) - bytes);
        } else if (byte_at(q) != *c) {
          break;
        }
        const int t = q + i;
        if (t - max_attribution > first_at) break;
        // Only blanks after it on its line.
        int e = t + 1;
        while (byte_at(e) == ' ' || byte_at(e) == '\t' || byte_at(e) == '\r') ++e;
        if (byte_at(e) != '\n') continue;
        const int start = line_start_before(t);
        if (start > 0) try_start(line_start_before(start - 1));  // the line it runs on from
        try_start(start);
      }
      q += run;
    }
  }
  return first;
}

// A line's end: the position of its LF, or -1 when it is not held.
static int line_end_at(stream_buffer& buf, int p) {
  return buf.pos_of("\n", p, buf.read_position());
}

bool text_section::quoted_to_the_end(int q) {
  const int end = buf_.read_position();
  while (q < end) {
    int c = byte_at(q);
    while (c == ' ' || c == '\t') c = byte_at(++q);
    if (c != '>' && c != '\r' && c != '\n' && c != EOF) return false;
    const int lf = line_end_at(buf_, q);
    if (lf < 0) return true;
    q = lf + 1;
  }
  return true;
}

text_section::quote_found text_section::plain_quote_at(int p, bool all_held) {
  const int end = buf_.read_position();
  const int head = byte_at(p);
  for (const plain_quote_start& e : plain_quote_starts) {
    if (head != static_cast<unsigned char>(e.line[0]) || !read_text_at(p, e.line)) continue;
    const int lf = line_end_at(buf_, p);
    if (lf < 0) return {all_held ? quote_verdict::none : quote_verdict::too_far, 0};
    if (e.runs == quote_runs::to_the_end) {
      if (e.word == nullptr) return {quote_verdict::above, p};
      // The rule is followed by a header block.
      int q = lf + 1;
      while (q < end && blank(byte_at(q))) ++q;
      if (q >= end) return {all_held ? quote_verdict::none : quote_verdict::too_far, 0};
      if (read_text_at(q, e.word)) return {quote_verdict::above, p};
      continue;
    }
    // An attribution: the word, then ':' ending the line or the next one.
    int last = lf;
    bool ends_in_colon = false;
    for (int line = 0; line < 2 && last >= 0 && last - p <= max_attribution; ++line) {
      int c = last - 1;
      while (c > p && blank(byte_at(c))) --c;
      const int word = buf_.pos_of(e.word, p, c);
      if (byte_at(c) == ':' && word >= 0 && word < c) {
        ends_in_colon = true;
        break;
      }
      if (line == 0) last = line_end_at(buf_, last + 1);
    }
    if (!ends_in_colon) {
      if (last < 0 && !all_held) return {quote_verdict::too_far, 0};
      continue;
    }
    // Blank lines, then the quote's first '>' line.
    int q = last + 1;
    while (q < end && blank(byte_at(q))) ++q;
    if (q >= end) return {all_held ? quote_verdict::none : quote_verdict::too_far, 0};
    if (byte_at(q) != '>') continue;
    return {quoted_to_the_end(q) ? quote_verdict::above : quote_verdict::below, p};
  }
  return {};
}

bool text_section::visible_from(int q) {
  const int end = buf_.read_position();
  while (q < end) {
    const int c = byte_at(q);
    if (blank(c)) {
      ++q;
    } else if (c == '<') {
      const int close = buf_.pos_of(">", q, end);
      if (close < 0) return false;
      q = close + 1;
    } else if (read_text_at(q, "&nbsp;")) {
      q += 6;
    } else {
      return true;
    }
  }
  return false;
}

int text_section::element_end(int p, const char* tag) {
  const int end = buf_.read_position();
  int depth = 0;
  for (int q = p; q >= 0 && q < end; q = buf_.pos_of("<", q + 1, end)) {
    if (heads_tag(q, tag, false)) {
      ++depth;
    } else if (depth > 0 && heads_tag(q, tag, true)) {
      if (--depth == 0) {
        const int close = buf_.pos_of(">", q, end);
        return close < 0 ? -1 : close + 1;
      }
    }
  }
  return -1;
}

text_section::quote_found text_section::html_quote_at(int p, bool all_held) {
  const int end = buf_.read_position();
  // The opening tag, read straight from memory where it lies in one run.
  char tag[max_quote_tag + 2];
  const int reach = std::min(end - p, max_quote_tag + 1);
  const unsigned char* bytes = nullptr;
  int length = -1;  // through its ">"
  if (buf_.held_span(p, &bytes) >= reach) {
    // Most tags are none of the table's: their names tell at once.
    int n = 1;
    while (n < reach && lower(bytes[n]) >= 'a' && lower(bytes[n]) <= 'z') ++n;
    bool named = false;
    for (std::size_t i = 0; i < html_lengths_of.size() && !named; ++i) {
      named = html_lengths_of[i].tag == static_cast<std::size_t>(n - 1) &&
              lower(bytes[1]) == html_quote_starts[i].tag[0];
    }
    if (!named) return {};
    const void* gt = std::memchr(bytes, '>', static_cast<std::size_t>(reach));
    if (gt != nullptr) {
      length = static_cast<int>(static_cast<const unsigned char*>(gt) - bytes) + 1;
      std::memcpy(tag, bytes, static_cast<std::size_t>(length));
    }
  } else if (const int gt = buf_.pos_of(">", p, p + reach); gt >= 0 && gt < p + reach) {
    length = gt + 1 - p;
    buf_.copy_range(p, gt + 1, tag);
  }
  if (length < 0) return {};
  tag[length] = '\0';
  const int close = p + length - 1;
  // Its name first, in lower case: most tags are none of the table's.
  int name_end = 1;
  for (; name_end < length && lower(static_cast<unsigned char>(tag[name_end])) >= 'a' &&
         lower(static_cast<unsigned char>(tag[name_end])) <= 'z';
       ++name_end) {
    tag[name_end] = static_cast<char>(lower(static_cast<unsigned char>(tag[name_end])));
  }
  const std::string_view name(tag + 1, static_cast<std::size_t>(name_end - 1));
  const auto rest = static_cast<std::size_t>(length - name_end);
  // fits - whether entry i names this tag and may be held by it
  auto fits = [&](std::size_t i) {
    return html_lengths_of[i].tag == name.size() && html_lengths_of[i].holds <= rest &&
           name == html_quote_starts[i].tag;
  };
  std::size_t i = 0;
  while (i < html_lengths_of.size() && !fits(i)) ++i;
  if (i == html_lengths_of.size()) return {};
  for (char* c = tag + name_end; *c != '\0'; ++c) {
    *c = static_cast<char>(lower(static_cast<unsigned char>(*c)));
  }
  for (; i < html_lengths_of.size(); ++i) {
    const html_quote_start& e = html_quote_starts[i];
    if (!fits(i) || std::strstr(tag + name_end, e.holds) == nullptr) continue;
    if (e.runs == quote_runs::to_the_end) {
      if (*e.holds == '\0') {
        // A rule leads a forwarded message only with its header block after it.
        const int within = std::min(end, close + html_rule_header_within);
        const int from = buf_.pos_of("From:", close, within);
        if (from < 0 || from >= within) {
          if (!all_held && close + html_rule_header_within > end) {
            return {quote_verdict::too_far, 0};
          }
          continue;
        }
      }
      return {quote_verdict::above, html_insertion(p)};
    }
    // The quote ends with its element; newest text after it keeps the end.
    const int e_end = element_end(p, e.closes);
    if (e_end >= 0 && visible_from(e_end)) return {quote_verdict::below, p};
    return {quote_verdict::above, html_insertion(p)};
  }
  return {};
}

int text_section::html_insertion(int p) {
  int q = p;
  for (;;) {
    int b = q;
    while (b > 0 && blank(byte_at(b - 1))) --b;
    if (b == 0 || byte_at(b - 1) != '>') return q;
    // The tag's "<", with no other ">" between.
    int open = b - 2;
    while (open > 0 && byte_at(open) != '<' && byte_at(open) != '>') --open;
    if (byte_at(open) != '<' || byte_at(open + 1) == '/') return q;
    bool wrapper = false;
    for (const const_null_string* w = quote_wrappers; *w != nullptr; ++w) {
      if (heads_tag(open, *w, false)) wrapper = true;
    }
    if (!wrapper) return q;
    q = open;
  }
}

bool text_section::lf_line_ends_near(int p) {
  if (quote_.decoding != encoding_t::base64) return false;
  for (int q = p - 1; q >= 0; --q) {
    if (byte_at(q) == '\n') return byte_at(q - 1) != '\r';
  }
  const int lf = line_end_at(buf_, p);
  return lf >= 0 && byte_at(lf - 1) != '\r';
}

void text_section::place_above(int p) {
  const bool bare_lf = lf_line_ends_near(p);
  const char* const line_end = bare_lf ? "\n" : "\r\n";
  const int line_end_length = bare_lf ? 1 : 2;
  if (quote_.html) {
    buf_.encode_front(p);
    enc_.encode_string(line_end);
    encode_footer(quote_.footer, bare_lf);
    enc_.encode_string(line_end);
  } else {
    // After the newest text's own line end; the blank lines after it stay
    // between the footer and the quote.
    int m = p;
    while (m > 0 && blank(byte_at(m - 1))) --m;
    const int k = m < p && read_text_at(m, line_end) ? m + line_end_length : p;
    buf_.encode_front(k);
    encode_footer(quote_.footer, bare_lf);
    const std::size_t n = std::strlen(quote_.footer);
    if (n == 0 || quote_.footer[n - 1] != '\n') enc_.encode_string(line_end);
    if (k == p) enc_.encode_string(line_end);
  }
  quote_.placed = true;
}

}  // namespace trailmarker
