// mime/mime_reader.h - one section's header block, what its type says, and
// the walks along a body to the next delimiter line.
//
// The header block stays buffered and is echoed by the section walk; only
// its empty line (always) and, when the message is re-enveloped, its MIME
// headers are left out through the replacement list.  At most 16 "Content-"
// headers are saved; a block with more, or with a MIME-Version other than
// 1.0, or with a kept header longer than max_mime_header_length, is passed
// through unchanged (mime_bad).
//
// A saved header may be rewritten (replace_saved_header) and headers added
// (insert_headers) before the block is echoed: the rewritten text stands in
// the header's range, the added ones in the empty line's entry, and both are
// what output_saved_mime_headers writes when the section is re-enveloped.
//
// A line is a delimiter line for a boundary text when it begins with it,
// byte for byte; an empty boundary text matches no line.  Before each line
// line_room bytes of memory are made free, so every line of up to 1000
// bytes (the longest line mail may carry, its CR LF included) is examined;
// longer lines are streamed unexamined through the walk's when_full policy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "buffer/stream_buffer.h"

namespace trailmarker {

inline constexpr int max_mime_headers = 16;
// A kept header longer than this makes the block malformed; no real
// Content-Type comes near it, and it bounds what a header may cost.
inline constexpr std::size_t max_mime_header_length = 64 * 1024;
inline constexpr int line_room = 1008;
inline constexpr int line_start_limit = mem_buffer_size - line_room;  // most held before a line

// case_insensitively_heads - whether buffer begins with head, ASCII letters
// compared without regard to case
bool case_insensitively_heads(const char* head, const char* buffer);
// remove_comments - clean a header's value in place of folding, comments and
// blanks next to delimiters; returns the value's start
char* remove_comments(char* header, bool ext);
bool delimiting(char c, bool ext);
// with_charset - a Content-Type header (as written, folded and with its
// CR LF) with the value of every charset parameter replaced by charset, or
// with the parameter added after the last when it has none
std::string with_charset(std::string_view header, std::string_view charset);

class mime_reader : public stream_buffer {
 public:
  mime_reader() = default;
  ~mime_reader();

  // --- the header block --------------------------------------------------
  int mime_header_starts[max_mime_headers] = {};
  int mime_header_ends[max_mime_headers] = {};
  char* saved_mime_headers[max_mime_headers] = {};
  // Each saved header's length: a header may hold NUL bytes and is written
  // over its whole length.
  std::size_t saved_mime_header_lengths[max_mime_headers] = {};
  int mime_headers_count = 0;

  char* version_header = nullptr;
  char* version_header_body = nullptr;
  int version_header_start = 0;
  int version_header_end = 0;
  char* type_header = nullptr;
  char* type_header_body = nullptr;
  int type_header_index = 0;
  char* transfer_header = nullptr;
  char* transfer_header_body = nullptr;
  int transfer_header_index = 0;
  char* disposition_header = nullptr;
  char* disposition_header_body = nullptr;
  bool mime_bad = false;
  int empty_line_entry = -1;         // the replacement entry of the block's empty line, or -1
  char* inserted_headers = nullptr;  // written in the empty line's place

  void read_and_save_mime_headers();
  void remove_mime_headers();
  void output_saved_mime_headers();
  void free_saved_mime_headers();
  // replace_saved_header - saved header i becomes text (CR LF ended), in the
  // saved copy and in the echoed block
  void replace_saved_header(int i, std::string_view text);
  // insert_headers - text (whole header lines) written where the block's
  // empty line was; false when the block had no empty line
  bool insert_headers(std::string_view text);

  // --- the content type --------------------------------------------------
  // is_multipart - whether the section is multipart with a usable boundary;
  // when boundary is not null it receives "--" and the value (with two spare
  // bytes) or null
  bool is_multipart(char** boundary);
  bool is_signed() const;
  bool is_alternative() const;
  bool is_mixed() const;
  bool is_html() const;
  bool is_plain() const;
  bool is_signature() const;
  bool is_attachment() const;
  // is_encrypted - multipart/encrypted (PGP/MIME)
  bool is_encrypted() const;
  // is_opaque_smime - S/MIME signed or enveloped data in one opaque part:
  // application/pkcs7-mime (or x-pkcs7-mime) whose smime-type is
  // signed-data, enveloped-data or authEnveloped-data, or is not given
  bool is_opaque_smime() const;
  // type_param - the value of the content type's parameter name (given in
  // lower case), unquoted; empty when there is none
  std::string type_param(std::string_view name) const;

  std::string charset_param() const { return type_param("charset"); }

  // set_decoding_type - the decoder's setting from the transfer encoding
  void set_decoding_type();

  // --- boundaries --------------------------------------------------------
  // read_boundary - a new copy of the delimiter line at the read position,
  // without its CR LF and trailing blanks; the read position moves past it
  void read_boundary(char** boundary);
  bool process_one_line_checking_boundary(callback_t n_chars_cb, function_t process,
                                          callback_t processing, when_full_t when_full,
                                          const char* boundary);
  void echo_to_boundary(const char* boundary);
  void skip_to_boundary(const char* boundary);
  void decode_and_read_to_boundary_encoding_when_full(const char* boundary);
  // at_final_boundary - whether the line at the read position is the final
  // delimiter line for boundary (which has two spare bytes), or nothing is left
  bool at_final_boundary(char* boundary);
  void output_boundary(const char* boundary);
  void output_final_boundary(const char* boundary);

 private:
  bool type_heads(const char* literal) const;
  char* copy_buffered(int start, int end);
  void save_header(int start, int end);
  void take_header_lines();
  void remove_range(int start, int end);
  void pass_lines(const char* boundary);
  void walk_to_boundary(callback_t n_chars_cb, function_t process, callback_t processing,
                        when_full_t when_full, const char* boundary);
};

}  // namespace trailmarker
