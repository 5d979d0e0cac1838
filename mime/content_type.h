// mime/content_type.h - what the current section is, from its saved
// Content-Type, Content-Disposition and Content-Transfer-Encoding values.
#pragma once

namespace trailmarker {

// case_insensitively_heads - whether buffer begins with head, ASCII letters
// compared without regard to case
bool case_insensitively_heads(const char* head, const char* buffer);

// is_multipart - whether the section is multipart with a usable boundary;
// when boundary is not null it receives "--" and the value (with two spare
// bytes) or null
bool is_multipart(char** boundary);
bool is_signed();
bool is_alternative();
bool is_mixed();
bool is_html();
bool is_plain();
bool is_signature();
bool is_attachment();
// set_decoding_type - the decoder's setting from the transfer encoding
void set_decoding_type();

}  // namespace trailmarker
