// mime/header_block.h - one section's header block: read into the buffer,
// its MIME headers saved and cleaned, later written again or removed.
//
// The block itself stays buffered and is echoed by the section walk; only
// its empty line (always) and, when the message is re-enveloped, its MIME
// headers are left out through the replacement list.  At most 16 "Content-"
// headers are saved; a block with more, or with a MIME-Version other than
// 1.0, is passed through unchanged (mime_bad).
#pragma once

#include <cstddef>

namespace trailmarker {

inline constexpr int max_mime_headers = 16;

extern int mime_header_starts[max_mime_headers];
extern int mime_header_ends[max_mime_headers];
extern char* saved_mime_headers[max_mime_headers];
// Each saved header's length: a header may hold NUL bytes and is written
// over its whole length.
extern std::size_t saved_mime_header_lengths[max_mime_headers];
extern int mime_headers_count;

extern char* version_header;
extern char* version_header_body;
extern int version_header_start;
extern int version_header_end;
extern char* type_header;
extern char* type_header_body;
extern int type_header_index;
extern char* transfer_header;
extern char* transfer_header_body;
extern int transfer_header_index;
extern char* disposition_header;
extern char* disposition_header_body;
extern int disposition_header_index;
extern bool mime_bad;

void read_and_save_mime_headers();
// remove_comments - clean a header's value in place of folding, comments and
// blanks next to delimiters; returns the value's start
char* remove_comments(char* header, bool ext);
bool delimiting(char c, bool ext);
void remove_mime_headers();
void output_saved_mime_headers();
void free_saved_mime_headers();

}  // namespace trailmarker
