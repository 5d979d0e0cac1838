// mime/structure_preview.h - a look ahead at the sections still to come.
//
// The message passes through here on its way to the input, and every byte
// is scanned once, as it passes, for the structure of its multipart
// sections: their delimiter lines, and what the Content-Type and
// Content-Disposition of each section say it is.  The walk asks, at a text
// section of a multipart, whether an inline text section of the same kind
// comes after it there; to answer, the preview reads on from the source and
// holds what it read until the input takes it.  It holds at most
// max_preview bytes: past that it answers that it cannot tell.  It looks no
// further than the next section that readers show apart from the body (an
// attachment, or a type that is neither text, image, message nor
// multipart), so a large attachment after a text costs nothing.
//
// Delimiter lines are found as the walk finds them (a line that begins with
// the delimiter, "--" after it for the last), but for every multipart still
// open, not only the innermost; header blocks end at their empty line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_io.h"

namespace trailmarker {

// A message whose text section is followed, inside its multipart, by more
// than this would cost that much memory to look past; no text body needs it.
inline constexpr std::size_t max_preview = std::size_t{8} << 20;
// The read from the source while looking ahead.
inline constexpr std::size_t preview_step = std::size_t{64} << 10;
// A Content-Type or Content-Disposition header longer than this is looked at
// cut off; the first bytes of a body line are all a delimiter needs.
inline constexpr std::size_t max_preview_header = std::size_t{64} << 10;
inline constexpr std::size_t max_preview_body_line = 4096;
// Multiparts nested deeper are not followed (the walk passes them on whole),
// and of those closed only the newest are remembered.
inline constexpr std::size_t max_preview_depth = 100;
inline constexpr std::size_t max_preview_records = 256;

// section_kind - what a section is to a reader, as its headers say
enum class section_kind : unsigned char {
  other,   // shown in the body but no text: an image, a text file, a multipart, ...
  plain,   // inline text/plain (or no type, outside a digest)
  html,    // inline text/html
  breaks,  // shown apart, as an attachment: the body before it ends there
};

class structure_preview final : public byte_source {
 public:
  // structure_preview - over source, which outlives it
  explicit structure_preview(byte_source& source) : source_(source) {}

  // read - what was read ahead first, then the source's own bytes
  std::ptrdiff_t read(unsigned char* into, std::size_t n) override;

  enum class answer : unsigned char { yes, no, too_far };

  // text_follows - whether the multipart delimited by boundary ("--" and its
  // value) has a section of kind after its section index (from 0) and
  // before any section that breaks the body, reading
  // ahead as far as that takes; too_far when max_preview bytes are held and
  // it cannot yet tell.  A failed read ends the looking (its error is handed
  // on by read); no when nothing is known of the multipart.
  answer text_follows(const std::string& boundary, int index, section_kind kind);
  // text_precedes - whether the multipart delimited by boundary has a
  // section of kind before its section index, in the same body (after the
  // last section that breaks it); reads nothing
  bool text_precedes(const std::string& boundary, int index, section_kind kind) const;

 private:
  struct multipart {
    std::string boundary;
    std::vector<section_kind> sections;
    bool digest = false;  // sections without a type are messages
    bool closed = false;
  };

  void scan(const unsigned char* s, std::size_t n);
  void end_line();
  void header_line();
  void end_headers();
  void body_line();
  multipart* find(const std::string& boundary) const;

  byte_source& source_;
  std::string held_;  // read ahead, from given_ on not yet handed out
  std::size_t given_ = 0;
  bool source_done_ = false;        // the source ended or failed while looking ahead
  std::ptrdiff_t source_last_ = 0;  // then: what read hands on, 0 or -1
  int source_errno_ = 0;

  std::vector<std::unique_ptr<multipart>> records_;  // oldest first
  std::vector<multipart*> open_;                     // innermost last
  // Where the scan stands: at a line's start, inside one it keeps (in line_,
  // cut off) or inside one it steps over.
  enum class line_state : unsigned char { at_start, collecting, skipping };
  line_state line_state_ = line_state::at_start;
  std::string line_;
  bool in_headers_ = true;
  std::string type_, disposition_, version_;  // the section's, as written
  int content_headers_ = 0;                   // "Content-" headers in its block
  bool unusable_ = false;                     // one of them too long for the walk
  std::string* kept_ = nullptr;               // the one of them a continuation line goes on
};

}  // namespace trailmarker
