// mime/reenvelope.h - multipart/signed turned into multipart/mixed, a new
// multipart/mixed envelope around the whole message, and the MIME footer
// section.
#pragma once

namespace trailmarker {

inline constexpr const char* generated_boundary_template =
    "--=_trailmarker_boundary_AAAAAAAAAAAAA_=";
inline constexpr int generated_random_from = 25;  // 13 characters A..P from here
inline constexpr int generated_random_count = 13;

// change_to_mixed - rewrite the section's Content-Type as multipart/mixed
// with the same boundary, in the saved headers and the echoed block
void change_to_mixed();
// generate_boundary - a new boundary text for an envelope (caller frees)
void generate_boundary(char** boundary);
void output_mime_mixed_headers(const char* boundary);
// output_mime_footer - a delimiter line for boundary and the MIME footer
// section, quoted-printable
void output_mime_footer(const char* boundary);

}  // namespace trailmarker
