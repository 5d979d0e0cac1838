// mime/header_block.h - one section's header block, what its type says, and
// its delimiter lines.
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
// byte for byte; an empty boundary text matches no line (the buffer's walks
// go to such a line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "buffer/stream_buffer.h"
#include "codec/encoder.h"

namespace trailmarker {

inline constexpr int max_mime_headers = 16;
// A kept header longer than this makes the block malformed; no real
// Content-Type comes near it, and it bounds what a header may cost.
inline constexpr std::size_t max_mime_header_length = 64 * 1024;

// case_insensitively_heads - whether buffer begins with head, ASCII letters
// compared without regard to case
bool case_insensitively_heads(const char* head, const char* buffer);
// remove_comments - clean a header's value in place of folding, comments and
// blanks next to delimiters; returns the value's start
char* remove_comments(char* header, bool ext);
bool delimiting(char c, bool ext);
// multipart_boundary - whether a cleaned Content-Type value is multipart
// with a usable boundary (warned of through log when not); when boundary is
// not null it receives "--" and the value
bool multipart_boundary(const char* type_body, std::string* boundary, const reporter& log);
// param_value - the value of parameter name (given in lower case) of a
// cleaned header value (null: none), unquoted; empty when there is none
std::string param_value(const char* body, std::string_view name);
// names_a_file - whether cleaned Content-Type and Content-Disposition values
// (either null) name a file: a filename or a name parameter
bool names_a_file(const char* type_body, const char* disposition_body);
// with_charset - a Content-Type header (as written, folded and with its
// CR LF) with the value of every charset parameter replaced by charset, or
// with the parameter added after the last when it has none
std::string with_charset(std::string_view header, std::string_view charset);

// header_block - the header block of the section at hand: read from the
// buffer, its MIME headers saved, what they say, and the changes to them.
class header_block {
 public:
  // header_block - reads from buf, writes through out, warns through log;
  // both outlive it
  header_block(stream_buffer& buf, output& out, reporter log) : buf_(buf), out_(out), log_(log) {}

  header_block(const header_block&) = delete;
  header_block& operator=(const header_block&) = delete;

  // read_and_save_mime_headers - the block at the read position read up to
  // and including its empty line (left out through a replacement entry),
  // its MIME headers saved (after those saved before: free_saved_mime_headers
  // forgets them)
  void read_and_save_mime_headers();
  // remove_mime_headers - every saved header, and any added, left out of the
  // echoed block
  void remove_mime_headers();
  // output_saved_mime_headers - the saved headers (rewritten ones as
  // rewritten) and the added ones written out
  void output_saved_mime_headers();
  // free_saved_mime_headers - nothing saved
  void free_saved_mime_headers();
  // replace_saved_header - saved header i becomes text (CR LF ended), in the
  // saved copy and in the echoed block
  void replace_saved_header(int i, std::string_view text);
  // insert_headers - text (whole header lines) written where the block's
  // empty line was; false when the block had no empty line
  bool insert_headers(std::string_view text);

  // understood - whether the block can be handled: at most 16 "Content-"
  // headers, none too long, a MIME-Version of 1.0 if any
  bool understood() const { return !mime_bad; }

  // has_empty_line - whether the block ended in its empty line (not the
  // end of input)
  bool has_empty_line() const { return empty_line_entry >= 0; }

  // has_version, has_type, has_transfer - whether the block holds
  // MIME-Version, Content-Type, Content-Transfer-Encoding
  bool has_version() const { return version_.present; }

  bool has_type() const { return type_.present; }

  bool has_transfer() const { return transfer_.present; }

  // type_body, transfer_body - the header's value cleaned of comments and
  // folding, or null when there is none
  const char* type_body() const { return type_.body; }

  const char* transfer_body() const { return transfer_.body; }

  // type_index, transfer_index - the saved header's index
  int type_index() const { return type_index_; }

  int transfer_index() const { return transfer_index_; }

  // saved_header - saved header i as written (NULs included)
  std::string_view saved_header(int i) const { return saved_[i]; }

  // from_header - the block's first From: header as written (folding and
  // line end included), "" when it has none; kept until the saved headers
  // are freed
  std::string_view from_header() const { return from_; }

  // saved_count - how many headers are saved
  int saved_count() const { return mime_headers_count; }

  // block_probe - what the block holds beyond the calls above (tests)
  struct block_probe {
    const char* version_body;      // MIME-Version's value cleaned, or null
    const char* disposition_body;  // Content-Disposition's, or null
    int version_start;             // MIME-Version's range in the buffer
    int version_end;
  };

  block_probe probe() const {
    return {version_.body, disposition_.body, version_header_start, version_header_end};
  }

  // saved_range - where saved header i stands in the buffer: start, end (tests)
  std::pair<int, int> saved_range(int i) const {
    return {mime_header_starts[i], mime_header_ends[i]};
  }

  // --- the content type --------------------------------------------------
  // is_multipart - whether the section is multipart with a usable boundary;
  // when boundary is not null it receives "--" and the value
  bool is_multipart(std::string* boundary) const;
  bool is_signed() const;
  bool is_alternative() const;
  bool is_mixed() const;
  bool is_html() const;
  bool is_plain() const;
  bool is_signature() const;
  bool is_attachment() const;
  // is_file - an attachment, or a section that names a file (clients attach
  // files inline with a filename, or name them only in the type): such a
  // section is a file whatever its type, and nothing in it changes
  bool is_file() const;
  // is_report - multipart/report: a delivery or disposition report, read by
  // machines, passed on unchanged
  bool is_report() const;
  // is_digest - multipart/digest, whose sections are messages by default
  bool is_digest() const;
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

  // transfer_encoding - what the Content-Transfer-Encoding says the body is
  // in (an unknown one warned of and taken as none)
  encoding_t transfer_encoding() const;

 private:
  // cleaned_header - a second copy of a saved header, cleaned, as one of
  // the analysed headers
  struct cleaned_header {
    bool present = false;
    std::string text;
    char* body = nullptr;  // its value, inside text
  };

  bool type_heads(const char* literal) const;
  void save_header(int start, int end);
  void save_from(int start, int end);
  static void keep_cleaned(cleaned_header& h, std::string_view saved);

  stream_buffer& buf_;
  output& out_;
  reporter log_;

  int mime_header_starts[max_mime_headers] = {};
  int mime_header_ends[max_mime_headers] = {};
  std::string saved_[max_mime_headers];
  int mime_headers_count = 0;

  cleaned_header version_, type_, transfer_, disposition_;
  int version_header_start = 0;
  int version_header_end = 0;
  int type_index_ = 0;
  int transfer_index_ = 0;
  bool mime_bad = false;
  int empty_line_entry = -1;  // the replacement entry of the block's empty line, or -1
  bool inserted_ = false;     // headers are written in the empty line's place
  std::string inserted_headers;
  std::string from_;  // the first From: header
  bool from_saved_ = false;
};

// read_boundary - the delimiter line at the read position, without its
// CR LF and trailing blanks; the read position moves past it
std::string read_boundary(stream_buffer& buf);
// at_final_boundary - whether the line at the read position is the final
// delimiter line for boundary, or nothing is left (warned of)
bool at_final_boundary(stream_buffer& buf, const std::string& boundary, const reporter& log);
// output_boundary, output_final_boundary - a delimiter line for boundary on
// a line of its own, plain or final
void output_boundary(output& out, const std::string& boundary);
void output_final_boundary(output& out, const std::string& boundary);

}  // namespace trailmarker
