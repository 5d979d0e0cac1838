// Re-enveloping: signed turned into mixed, generated boundaries, the new
// envelope's headers and the MIME footer section.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "filter/message_walk.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;
using reenvelope = test::fresh_state;

struct mixed_case {
  const char* type;    // the Content-Type header as read, folded with LF
  std::string header;  // the rewritten header
};

// The boundary value is read out of the old header and written back quoted; protocol and micalg
// are not carried over. The unquoted plain-token comes out in quotes. In the third case the value
// is x"y\z once its backslashes are undone, and both special characters are escaped again on the
// way out. An empty boundary that is given counts as a boundary and is kept as "".
TEST_F(reenvelope, change_to_mixed_rewrites_the_type_with_the_same_boundary) {
  const mixed_case cases[] = {
      {"Content-Type: multipart/signed;protocol=\"application/pgp-signature\";boundary=\"xyz\"",
       "Content-Type: multipart/mixed;\r\n boundary=\"xyz\"\r\n"},
      {"Content-type: Multipart/Signed; micalg=sha-256;\n\tboundary=plain-token",
       "Content-Type: multipart/mixed;\r\n boundary=\"plain-token\"\r\n"},
      {"Content-Type: multipart/signed;boundary=\"x\\\"y\\\\z\"",
       "Content-Type: multipart/mixed;\r\n boundary=\"x\\\"y\\\\z\"\r\n"},
      {"Content-Type: multipart/signed;boundary=\"\"",
       "Content-Type: multipart/mixed;\r\n boundary=\"\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The type stands between two other headers, so a replacement with wrong start or end offsets
    // would cut into a neighbour.
    read_headers(std::string("Subject: s\n") + c.type + "\nTo: t\n");
    const std::string body_before = type_header_body;
    change_to_mixed();
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(test::escaped(saved_mime_headers[type_header_index]), test::escaped(c.header));
    ASSERT_EQ(replacements_count, 2);  // the empty line and the type
    // The replacement covers exactly the bytes of the old type header in the buffer. Echoing
    // relies on this range to swap the header in place.
    EXPECT_EQ(replacement_starts[1], mime_header_starts[type_header_index]);
    EXPECT_EQ(replacement_ends[1], mime_header_ends[type_header_index]);
    // The analysed copy is untouched: the section still reads as signed.
    EXPECT_EQ(type_header_body, body_before);
    EXPECT_TRUE(is_signed());

    // This writes from the saved copy and not from the buffer. The new header differs in length
    // from the one read, so a length kept from the old header would cut it short or run past it.
    output_saved_mime_headers();  // over the new header's own length
    std::string written = c.header;
    // The saved header ends its lines in CR LF, while the output has a bare LF, so the CRs go
    // before the comparison.
    std::erase(written, '\r');
    EXPECT_EQ(output(), written);
  }
}

// Echoing applies the recorded replacement, so the new header appears where the old one stood and
// the order of the block is kept.
TEST_F(reenvelope, change_to_mixed_echoed_block_carries_the_new_header) {
  read_headers("Subject: s\nContent-Type: multipart/signed; boundary=\"xyz\"\nTo: t\n");
  change_to_mixed();
  echo_buffer();
  EXPECT_EQ(output(), "Subject: s\nContent-Type: multipart/mixed;\n boundary=\"xyz\"\nTo: t\n");
}

// Here the type header is first replaced and then removed from the same block. The removal has to
// win in the echoed block, which keeps just the To line, while the saved copy must still hold the
// mixed type for the part inside the new envelope. MIME-Version is removed as well and does not
// come back with the saved headers.
TEST_F(reenvelope, change_to_mixed_re_enveloping_moves_the_new_header_into_the_first_part) {
  read_headers("MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=\"xyz\"\nTo: t\n");
  change_to_mixed();
  remove_mime_headers();
  echo_buffer();
  EXPECT_EQ(output(), "To: t\n");
  output_saved_mime_headers();
  EXPECT_EQ(output(), "To: t\nContent-Type: multipart/mixed;\n boundary=\"xyz\"\n");
}

struct unchanged_case {
  const char* headers;
  strings log;
};

// A multipart without a boundary is handled like a type that is not multipart, hence the second
// warning in the first case. In each case the saved header stays as it was and a warning tells
// why.
TEST_F(reenvelope, change_to_mixed_leaves_unusable_types_alone) {
  const unchanged_case cases[] = {
      {"Content-Type: multipart/signed",
       {"warning: no boundary given", "warning: internal error: changing non-multipart to mixed"}},
      {"Content-Type: text/plain", {"warning: internal error: changing non-multipart to mixed"}},
      // A backslash before a folded line end leaves a line end in the value.
      {"Content-Type: multipart/signed; boundary=\"a\\\n b\"", {"warning: boundary with newline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    read_headers(std::string(c.headers) + "\n");
    // The type is the first header of these blocks, so its saved copy is at index 0.
    const std::string before = saved_mime_headers[0];
    change_to_mixed();
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(saved_mime_headers[0], before);
    // The one replacement is that of the empty line, made on reading the block; none was added for
    // the type.
    EXPECT_EQ(replacements_count, 1);
  }
}

// The 40 characters are 25 of fixed prefix, 13 letters and 2 of fixed suffix. The prefix includes
// the two dashes of a delimiter line, so the result is the delimiter text and not the bare
// boundary parameter.
TEST_F(reenvelope, generate_boundary_fixed_frame_and_letters_a_to_p) {
  reset_all();
  std::set<char> letters;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    char* b = nullptr;
    generate_boundary(&b);
    const std::string s = b;
    // The caller owns the generated string and has to free it.
    std::free(b);
    ASSERT_EQ(s.size(), 40U);
    EXPECT_EQ(s.substr(0, 25), "--=_trailmarker_boundary_");
    EXPECT_EQ(s.substr(38), "_=");
    for (char c : s.substr(25, 13)) {
      EXPECT_TRUE(c >= 'A' && c <= 'P') << s;
      letters.insert(c);
    }
    seen.insert(s);
  }
  // The loop collects 1300 letters, enough for each of the 16 to turn up if they are drawn evenly.
  EXPECT_EQ(letters.size(), 16U);
  EXPECT_EQ(seen.size(), 100U);
}

TEST_F(reenvelope, output_mime_mixed_headers_envelope_header_block) {
  reset_all();
  // The argument is the delimiter text; its two leading dashes are left out of the parameter, so
  // --=_b is announced as =_b. Of the three line ends at the end, the first closes the header
  // line, the second ends the header block and the third is an empty line before whatever follows.
  output_mime_mixed_headers("--=_b");
  EXPECT_EQ(output(), "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"=_b\"\n\n\n");

  // Echoed headers that did not end in a line end get one first.
  reset_all();
  putstr("Subject: s");
  output_mime_mixed_headers("--=_b");
  EXPECT_EQ(output(),
            "Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed;\n"
            " boundary=\"=_b\"\n\n\n");
}

struct footer_section_case {
  const char* name;
  bool html;
  std::string footer;
  std::string body;  // the encoded footer with its line end
};

// The equals sign becomes =3D, the two UTF-8 bytes of the accented letter become =C3=A9, and a
// blank at the end of a line becomes =20 so that it survives transport. The HTML flag changes the
// type alone, not the encoding.
TEST_F(reenvelope, output_mime_footer_quoted_printable_section) {
  const footer_section_case cases[] = {
      {"plain", false, "Line one\nLine=two caf\xc3\xa9", "Line one\nLine=3Dtwo caf=C3=A9\n"},
      {"HTML", true, "<p>x</p>", "<p>x</p>\n"},
      {"empty footer", false, "", "\n"},
      {"trailing blank", false, "end ", "end=20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    html_mime_footer = c.html;
    // The footer pointer is set from writable data, which the const table entry cannot give, so a
    // local copy is used.
    std::string footer = c.footer;
    mime_footer = footer.data();
    output_mime_footer("--abc");
    // The section ends in an empty line after the encoded footer, so even an empty footer leaves
    // two line ends after the header block.
    EXPECT_EQ(output(), std::string("--abc\nContent-Type: ") +
                            (c.html ? "text/html" : "text/plain") +
                            "; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
                            c.body + "\n");
    EXPECT_EQ(encoding, encoding_t::quoted_printable);
    // The local copy dies with this pass of the loop, and the global pointer must not outlive it.
    mime_footer = nullptr;
  }
}

}  // namespace
}  // namespace trailmarker
