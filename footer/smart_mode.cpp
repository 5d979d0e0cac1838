// footer/smart_mode.cpp - old-footer removal.
#include <cstring>

#include "footer/footer_writer.h"

namespace trailmarker {

static int length_of(const char* s) { return static_cast<int>(std::strlen(s)); }

// strip - take entries of run in on both sides for as long as any matches
void footer_writer::strip(const const_null_string* run, int& p, int& s) {
  bool pad_succeeded;
  do {
    pad_succeeded = false;
    for (const const_null_string* test = run; *test != nullptr; ++test) {
      const int l = length_of(*test);
      while (l <= buffer_filled - s && buffer_begins_with(s, *test)) {
        s += l;
        pad_succeeded = true;
      }
      while (p - l >= 0 && buffer_begins_with(p - l, *test)) {
        p -= l;
        pad_succeeded = true;
      }
    }
  } while (pad_succeeded);
}

// find_pairs - try each group of pairs around p..s once; true if one matched
bool footer_writer::find_pairs(const const_null_string* pairs, int& p, int& s) {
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
    if (l <= buffer_filled - s && buffer_begins_with(s, closing) && p - ll >= 0 &&
        buffer_begins_with(p - ll, before)) {
      const int saved_prefix_pos = p;
      for (const const_null_string* opening = variants; *opening != nullptr; ++opening) {
        const int x = saved_prefix_pos - length_of(*opening);
        if (x < 0) continue;
        callback_match = static_cast<unsigned char>((*opening)[0]);
        buffer_mark = x;  // carried back to where the search stops
        buffer_marked = true;
        if (!lookback(until_match, x, true)) continue;
        const int q = buffer_mark;
        if (buffer_begins_with(q, *opening)) {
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

void footer_writer::pad(const const_null_string* padding, const const_null_string* guts,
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

bool footer_writer::remove_old_footers(const text_kind& kind) {
  const char* prefix = kind.prefix;
  const char* suffix = kind.suffix;
  const int prefixl = length_of(prefix), suffixl = length_of(suffix);
  bool removed_footers = false;
  for (;;) {
    int prefix_pos = pos_of(prefix, 0, buffer_read);
    if (prefix_pos < 0) break;
    int suffix_pos = pos_of(suffix, prefix_pos, buffer_read);
    if (suffix_pos < 0) break;
    // The prefix taken is the last one before the suffix.
    for (;;) {
      const int later_prefix_pos = pos_of(prefix, prefix_pos + prefixl, suffix_pos - prefixl);
      if (later_prefix_pos < 0 || later_prefix_pos >= suffix_pos) break;
      prefix_pos = later_prefix_pos;
    }
    suffix_pos += suffixl;
    pad(kind.padding, kind.guts, kind.pairs, &prefix_pos, &suffix_pos);
    add_replacement(prefix_pos, suffix_pos, nullptr);
    if (removed_footers) encode_string(kind.replacement);
    encode_replacements();
    removed_footers = true;
  }
  return removed_footers;
}

}  // namespace trailmarker
