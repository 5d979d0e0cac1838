// Re-enveloping: signed turned into mixed, generated boundaries, the new
// envelope's headers and the MIME footer section.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "filter/message_walk.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

using strings = std::vector<std::string>;

// Exercises the steps of message_walk that give a message a new envelope, each called directly
// instead of through a whole walk. walk_headers resets the fixture, feeds one header block and has
// it read and saved, which has to happen before change_to_mixed can work on it. That call writes
// nothing: it records a replacement in the buffer and changes the saved header, and the text
// appears only when the buffer is echoed or the saved headers are output. The tests therefore look
// at the replacements, the saved header and the output in turn.
struct reenvelope : test::fresh_state {
  // walk_headers - a fresh walk with footers that has read one header block
  // (a final LF is added to end it)
  message_walk& walk_headers(const std::string& block, const walk_footers& footers = {}) {
    reset_all();
    set_input(block + "\n");
    message_walk& w = walk(footers);
    w.headers().read_and_save_mime_headers();
    return w;
  }
};

// The expected header is spelt with CR LF, as the saved block holds it, although type goes in with
// bare LF.
struct mixed_case {
  const char* type;    // the Content-Type header as read, folded with LF
  std::string header;  // the rewritten header
};

TEST_F(reenvelope, change_to_mixed_rewrites_the_type_with_the_same_boundary) {
  // Only the boundary survives: protocol and micalg go, and the header name and type are written
  // in one fixed spelling. The boundary is written in quotes even if it came without, so
  // plain-token becomes "plain-token", and a quote or backslash inside it is escaped again. An
  // empty boundary is accepted like the others.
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
    message_walk& w = walk_headers(std::string("Subject: s\n") + c.type + "\nTo: t\n");
    const header_block& h = w.headers();
    const std::string body_before = h.type_body();
    w.change_to_mixed();
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(test::escaped(h.saved_header(h.type_index())), test::escaped(c.header));
    ASSERT_EQ(w.buffer().replacements(), 2);  // the empty line and the type
    // Replacement 0 is the empty line, recorded when the block was read; number 1 must cover
    // exactly the bytes of the old type header, or an echo would cut into its neighbours.
    const auto [start, end] = h.saved_range(h.type_index());
    EXPECT_EQ(w.buffer().probe_replacement(1).start, start);
    EXPECT_EQ(w.buffer().probe_replacement(1).end, end);
    // The analysed copy is untouched: the section still reads as signed.
    EXPECT_EQ(h.type_body(), body_before);
    EXPECT_TRUE(h.is_signed());

    w.headers().output_saved_mime_headers();  // over the new header's own length
    std::string written = c.header;
    // The output has bare LF, so the CRs of the saved form are taken out before comparing. Subject
    // and To are not expected, as just the MIME headers are written here.
    std::erase(written, '\r');
    EXPECT_EQ(output(), written);
  }
}

TEST_F(reenvelope, change_to_mixed_echoed_block_carries_the_new_header) {
  message_walk& w =
      walk_headers("Subject: s\nContent-Type: multipart/signed; boundary=\"xyz\"\nTo: t\n");
  w.change_to_mixed();
  w.buffer().echo_buffer();
  // The new header stands where the old one was. The empty line that ended the block is missing
  // because it is itself one of the replacements.
  EXPECT_EQ(output(), "Subject: s\nContent-Type: multipart/mixed;\n boundary=\"xyz\"\nTo: t\n");
}

TEST_F(reenvelope, change_to_mixed_re_enveloping_moves_the_new_header_into_the_first_part) {
  message_walk& w =
      walk_headers("MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=\"xyz\"\nTo: t\n");
  w.change_to_mixed();
  // Comes after change_to_mixed, so that the old type is gone from the echoed block while the
  // saved copy, written later for the first part, already says mixed.
  w.headers().remove_mime_headers();
  w.buffer().echo_buffer();
  EXPECT_EQ(output(), "To: t\n");
  w.headers().output_saved_mime_headers();
  EXPECT_EQ(output(), "To: t\nContent-Type: multipart/mixed;\n boundary=\"xyz\"\n");
}

struct unchanged_case {
  const char* headers;
  strings log;
};

TEST_F(reenvelope, change_to_mixed_leaves_unusable_types_alone) {
  // A signed type without a boundary draws two warnings, one for the boundary and one because the
  // block is then not taken as a multipart.
  const unchanged_case cases[] = {
      {"Content-Type: multipart/signed",
       {"warning: no boundary given", "warning: internal error: changing non-multipart to mixed"}},
      {"Content-Type: text/plain", {"warning: internal error: changing non-multipart to mixed"}},
      // A backslash before a folded line end leaves a line end in the value.
      {"Content-Type: multipart/signed; boundary=\"a\\\n b\"", {"warning: boundary with newline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    message_walk& w = walk_headers(std::string(c.headers) + "\n");
    const std::string before(w.headers().saved_header(0));
    w.change_to_mixed();
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(w.headers().saved_header(0), before);
    // The one replacement is the empty line from reading the block, so none was added for the
    // type.
    EXPECT_EQ(w.buffer().replacements(), 1);
  }
}

TEST_F(reenvelope, generate_boundary_fixed_frame_and_letters_a_to_p) {
  message_walk& w = walk({});
  std::set<char> letters;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = w.generate_boundary();
    ASSERT_EQ(s.size(), 40U);
    EXPECT_EQ(s.substr(0, 25), "--=_trailmarker_boundary_");
    EXPECT_EQ(s.substr(38), "_=");
    // The frame is 25 characters in front and 2 behind, which leaves 13 of the 40 for the random
    // letters.
    for (char c : s.substr(25, 13)) {
      EXPECT_TRUE(c >= 'A' && c <= 'P') << s;
      letters.insert(c);
    }
    seen.insert(s);
  }
  // 100 boundaries give 1300 letters, so with even draws a letter of the 16 missing here is
  // practically impossible.
  EXPECT_EQ(letters.size(), 16U);
  EXPECT_EQ(seen.size(), 100U);
}

TEST_F(reenvelope, output_mime_mixed_headers_envelope_header_block) {
  reset_all();
  walk({}).output_mime_mixed_headers("--=_b");
  // The argument is the delimiter line, so its leading "--" is left out of the boundary parameter.
  // Of the three final LFs the first ends the header, the second the header block, and the third
  // is an empty line in the body.
  EXPECT_EQ(output(), "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"=_b\"\n\n\n");

  // Echoed headers that did not end in a line end get one first.
  reset_all();
  message_walk& w = walk({});
  w.out().putstr("Subject: s");
  w.output_mime_mixed_headers("--=_b");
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

TEST_F(reenvelope, output_mime_footer_quoted_printable_section) {
  // An equals sign becomes =3D, each byte above ASCII its own escape, and a blank at the end of
  // the text =20. An empty footer still writes its line end.
  const footer_section_case cases[] = {
      {"plain", false, "Line one\nLine=two caf\xc3\xa9", "Line one\nLine=3Dtwo caf=C3=A9\n"},
      {"HTML", true, "<p>x</p>", "<p>x</p>\n"},
      {"empty footer", false, "", "\n"},
      {"trailing blank", false, "end ", "end=20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    walk_footers footers;
    footers.html_mime = c.html;
    // Points into the string held by cases, which outlives the walk.
    footers.mime = c.footer.c_str();
    message_walk& w = walk(footers);
    w.output_mime_footer("--abc");
    EXPECT_EQ(output(), std::string("--abc\nContent-Type: ") +
                            (c.html ? "text/html" : "text/plain") +
                            "; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
                            c.body + "\n");
    EXPECT_EQ(w.enc().current_encoding(), encoding_t::quoted_printable);
  }
}

}  // namespace
}  // namespace trailmarker
