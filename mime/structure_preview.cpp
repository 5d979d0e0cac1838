// mime/structure_preview.cpp - scanning the message ahead of the walk.
#include "mime/structure_preview.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "codec/byte_bits.h"
#include "mime/header_block.h"

namespace trailmarker {

std::ptrdiff_t structure_preview::read(unsigned char* into, std::size_t n) {
  if (given_ < held_.size()) {
    const std::size_t k = std::min(n, held_.size() - given_);
    std::memcpy(into, held_.data() + given_, k);
    given_ += k;
    if (given_ == held_.size()) {
      held_.clear();
      given_ = 0;
    }
    return static_cast<std::ptrdiff_t>(k);
  }
  if (source_done_) {
    errno = source_errno_;
    return source_last_;
  }
  // Only closed multiparts are let go, the oldest first.
  if (records_.size() > max_preview_records) {
    std::erase_if(records_, [this](const std::unique_ptr<multipart>& m) {
      return m->closed && records_.size() > max_preview_records / 2;
    });
  }
  const std::ptrdiff_t got = source_.read(into, n);
  if (got > 0) scan(into, static_cast<std::size_t>(got));
  return got;
}

structure_preview::multipart* structure_preview::find(const std::string& boundary) const {
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    if ((*r)->boundary == boundary) return r->get();
  }
  return nullptr;
}

structure_preview::answer structure_preview::text_follows(const std::string& boundary, int index,
                                                          section_kind kind) {
  for (;;) {
    // Looked up afresh after each read: records are let go only in read.
    const multipart* m = find(boundary);
    if (m == nullptr) return answer::no;
    for (auto i = static_cast<std::size_t>(index) + 1; i < m->sections.size(); ++i) {
      // One whose header block is still being read counts as other so far.
      if (m->sections[i] == kind) return answer::yes;
      if (m->sections[i] == section_kind::breaks) return answer::no;
    }
    if (m->closed || source_done_) return answer::no;
    if (held_.size() - given_ >= max_preview) return answer::too_far;
    const std::size_t old = held_.size();
    held_.resize(old + preview_step);
    const std::ptrdiff_t got =
        source_.read(reinterpret_cast<unsigned char*>(held_.data() + old), preview_step);
    held_.resize(old + static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0)));
    if (got <= 0) {
      source_done_ = true;
      source_last_ = got < 0 ? -1 : 0;
      source_errno_ = got < 0 ? errno : 0;
      // A section still open at the end has its sections as they came.
      return answer::no;
    }
    scan(reinterpret_cast<const unsigned char*>(held_.data() + old), static_cast<std::size_t>(got));
  }
}

bool structure_preview::text_precedes(const std::string& boundary, int index,
                                      section_kind kind) const {
  const multipart* m = find(boundary);
  if (m == nullptr) return false;
  for (auto i = std::min(static_cast<std::size_t>(index), m->sections.size()); i-- > 0;) {
    if (m->sections[i] == kind) return true;
    if (m->sections[i] == section_kind::breaks) return false;
  }
  return false;
}

// may_begin_kept - whether a header line beginning with c may be one kept or
// end the block (a continuation goes with the header it continues)
static bool may_begin_kept(unsigned char c) {
  return c == '\n' || c == '\r' || (c | 0x20) == 'c' || (c | 0x20) == 'm';
}

// next_header_line_kept - the start of the first line after the one s is in
// that may_begin_kept, or end where an LF ends the bytes; nullptr when none
// starts before end.  The line ends are found 64 bytes a time: header lines
// are short.
static const unsigned char* next_header_line_kept(const unsigned char* s,
                                                  const unsigned char* end) {
  for (; end - s >= 64; s += 64) {
    for (std::uint64_t lfs = equal_bits(s, '\n'); lfs != 0; lfs &= lfs - 1) {
      const unsigned char* next = s + std::countr_zero(lfs) + 1;
      if (next == end || may_begin_kept(*next)) return next;
    }
  }
  for (; s < end; ++s) {
    if (*s == '\n' && (s + 1 == end || may_begin_kept(s[1]))) return s + 1;
  }
  return nullptr;
}

// Lines no answer depends on are stepped over without a copy: in a body
// every line but one that begins with "-" (a base64 body has none, so the
// search for one runs at memchr's speed), in a header block every header
// but the three kept and their continuation lines.
void structure_preview::scan(const unsigned char* s, std::size_t n) {
  const unsigned char* const end = s + n;
  while (s < end) {
    if (line_state_ == line_state::at_start) {
      // Outside every multipart (a message in one part, or the epilogue)
      // nothing that follows can open one: the rest passes unlooked at.
      if (!in_headers_ && open_.empty()) return;
      const unsigned char c = *s;
      bool wanted = c == '-';
      if (in_headers_) {
        const bool continued = c == ' ' || c == '\t';
        if (!continued) kept_ = nullptr;  // a header begins that may not be kept
        wanted = c == '\n' || c == '\r' || (continued && kept_ != nullptr) || c == 'C' ||
                 c == 'c' || c == 'M' || c == 'm';
      }
      line_state_ = wanted ? line_state::collecting : line_state::skipping;
    }
    if (line_state_ == line_state::skipping) {
      if (in_headers_) {
        // Header lines no answer needs are stepped over up to one that
        // may be kept, or the block's end.
        const unsigned char* next = next_header_line_kept(s, end);
        if (next == nullptr) return;
        s = next;
        line_state_ = line_state::at_start;
        continue;
      }
      // The next "-" that begins a line; s itself is inside a line.
      const unsigned char* dash = s;
      for (;;) {
        dash = static_cast<const unsigned char*>(
            std::memchr(dash, '-', static_cast<std::size_t>(end - dash)));
        if (dash == nullptr || (dash > s && dash[-1] == '\n')) break;
        ++dash;
      }
      if (dash == nullptr) {
        if (end[-1] == '\n') line_state_ = line_state::at_start;
        return;
      }
      s = dash;
      line_state_ = line_state::collecting;
    }
    const std::size_t keep = in_headers_ ? max_preview_header : max_preview_body_line;
    const auto* lf =
        static_cast<const unsigned char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    const std::size_t len = static_cast<std::size_t>((lf != nullptr ? lf : end) - s);
    if (line_.size() < keep) {
      line_.append(reinterpret_cast<const char*>(s), std::min(len, keep - line_.size()));
    }
    if (lf == nullptr) return;
    end_line();
    s = lf + 1;
    line_state_ = line_state::at_start;
  }
}

void structure_preview::end_line() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (in_headers_) {
    header_line();
  } else {
    body_line();
  }
  line_.clear();
}

void structure_preview::header_line() {
  if (line_.empty()) {
    end_headers();
    return;
  }
  if (line_[0] != ' ' && line_[0] != '\t') {
    kept_ = nullptr;
    if (case_insensitively_heads("Content-", line_.c_str())) ++content_headers_;
    if (case_insensitively_heads("Content-Type:", line_.c_str())) {
      kept_ = &type_;
    } else if (case_insensitively_heads("Content-Disposition:", line_.c_str())) {
      kept_ = &disposition_;
    } else if (case_insensitively_heads("MIME-Version:", line_.c_str())) {
      kept_ = &version_;
    }
    if (kept_ != nullptr) kept_->clear();
  }
  if (kept_ == nullptr) return;
  // One the walk would find too long makes the block one it passes on whole.
  if (kept_->size() + line_.size() + 2 > max_mime_header_length) unusable_ = true;
  if (kept_->size() < max_preview_header) *kept_ += line_ + "\r\n";
}

// end_headers - what the section whose header block just ended is, in the
// multipart it is in; a multipart opens a record of its own
void structure_preview::end_headers() {
  in_headers_ = false;
  kept_ = nullptr;
  multipart* parent = open_.empty() ? nullptr : open_.back();
  const char* type = type_.empty() ? nullptr : remove_comments(type_.data(), true);
  const char* disposition =
      disposition_.empty() ? nullptr : remove_comments(disposition_.data(), true);
  const char* version = version_.empty() ? nullptr : remove_comments(version_.data(), true);
  // A block the walk cannot handle is passed on whole: its text is no body.
  const bool unusable = unusable_ || content_headers_ > max_mime_headers ||
                        (version != nullptr && !case_insensitively_heads("1.0", version));
  std::string boundary;
  section_kind kind = section_kind::other;
  if (unusable) {
    kind = section_kind::other;
  } else if (multipart_boundary(type, &boundary, reporter{})) {
    if (open_.size() < max_preview_depth) {
      auto m = std::make_unique<multipart>();
      m->boundary = std::move(boundary);
      m->digest = case_insensitively_heads("multipart/digest", type);
      open_.push_back(m.get());
      records_.push_back(std::move(m));
    }
  } else if ((disposition != nullptr && case_insensitively_heads("attachment", disposition)) ||
             (type != nullptr && !case_insensitively_heads("text/", type) &&
              !case_insensitively_heads("image/", type) &&
              !case_insensitively_heads("message/", type))) {
    kind = section_kind::breaks;
  } else if (names_a_file(type, disposition)) {
    kind = section_kind::other;
  } else if (type == nullptr) {
    kind = parent != nullptr && parent->digest ? section_kind::other : section_kind::plain;
  } else if (case_insensitively_heads("text/plain", type)) {
    kind = section_kind::plain;
  } else if (case_insensitively_heads("text/html", type)) {
    kind = section_kind::html;
  }
  if (parent != nullptr && !parent->sections.empty()) parent->sections.back() = kind;
  type_.clear();
  disposition_.clear();
  version_.clear();
  content_headers_ = 0;
  unusable_ = false;
}

// body_line - a delimiter line of any multipart still open ends the
// sections inside it
void structure_preview::body_line() {
  if (line_.size() < 2 || line_[0] != '-' || line_[1] != '-') return;
  for (std::size_t i = open_.size(); i-- > 0;) {
    multipart* m = open_[i];
    if (line_.compare(0, m->boundary.size(), m->boundary) != 0) continue;
    for (std::size_t j = i + 1; j < open_.size(); ++j) open_[j]->closed = true;
    open_.resize(i + 1);
    if (line_.compare(m->boundary.size(), 2, "--") == 0) {
      m->closed = true;
      open_.pop_back();
    } else {
      m->sections.push_back(section_kind::other);
      in_headers_ = true;
    }
    return;
  }
}

}  // namespace trailmarker
