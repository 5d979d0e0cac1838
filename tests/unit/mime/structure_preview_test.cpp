// The look ahead at later sections: what it answers, with the source read
// whole and a byte at a time (lines and header blocks cut at every place),
// and the message handed on unchanged either way.
#include "mime/structure_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace trailmarker {
namespace {

// chunked_source - the text, at most step bytes a read
class chunked_source final : public byte_source {
 public:
  // A step of 0 would make every read return 0, which the tests take as the end of the input.
  chunked_source(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}

  // Copies the smallest of the caller's room, the step and what is left. With step 7 and n = 5 it
  // gives 5 bytes, with n = 4096 it gives 7. Once the text is used up it returns 0.
  std::ptrdiff_t read(unsigned char* into, std::size_t n) override {
    // at_ never passes the size of the text, so this unsigned subtraction cannot wrap.
    const std::size_t k = std::min({n, step_, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, k);
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

using answer = structure_preview::answer;

// One question to text_follows together with the answer expected.
struct preview_case {
  const char* name;
  const char* message;
  const char* read_to;  // the input has read the message up to this text when asked
  // The delimiter as it stands in the message, with the two leading dashes: "--m" for boundary=m.
  const char* boundary;
  // Counts the sections under that delimiter from 0: in apple the image is 1 and "after" is 2.
  int index;
  section_kind kind;
  answer want;
};

// Mixes folded header lines, a quoted boundary and one section with CRLF line ends among LF ones.
const char* const apple =
    "Content-Type: multipart/mixed;\n\tboundary=\"m\"\n\n"
    "--m\nContent-Type: text/plain\n\nbefore\n"
    "--m\nContent-Disposition: inline;\n\tfilename=a.jpeg\nContent-Type: image/jpeg\n\n/9j/\n"
    "--m\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nafter\n"
    "--m--\n";
// The first section has an empty header block, so its type is left to the default, which the tests
// expect to count as plain text.
const char* const attachment_between =
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\n\nuntyped text\n"
    "--m\nContent-Type: application/pdf\n\n%PDF\n"
    "--m\nContent-Type: text/plain\n\nafter the file\n--m--\n";
// The last section of the inner multipart is labelled text/html but carries 17 Content- fields,
// and the search for HTML from section 0 is expected to answer no. The section before it is
// text/plain with a name, which must not count as text.
const char* const nested =
    "Content-Type: multipart/alternative; boundary=a\n\n"
    "--a\nContent-Type: text/plain\n\nplain\n"
    "--a\nContent-Type: multipart/mixed; boundary=\"a-m\"\n\n"
    "--a-m\nContent-Type: text/html\n\n<p>one</p>\n"
    "--a-m\nContent-Type: text/plain; name=\"x.txt\"\n\nfile\n"
    "--a-m\nContent-Type: text/html\nContent-X0: 0\nContent-X1: 1\nContent-X2: 2\n"
    "Content-X3: 3\nContent-X4: 4\nContent-X5: 5\nContent-X6: 6\nContent-X7: 7\n"
    "Content-X8: 8\nContent-X9: 9\nContent-X10: 10\nContent-X11: 11\nContent-X12: 12\n"
    "Content-X13: 13\nContent-X14: 14\nContent-X15: 15\n\nnot understood\n"
    "--a-m--\n--a--\n";
// Header lines longer than the blocks they are looked through in, between
// and after the ones kept.
const char* const long_headers =
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\nContent-Type: text/plain\n\nfirst\n"
    "--m\nContent-Type: text/plain\n"
    "X-Long-0: 0123456789012345678901234567890123456789012345678901234567890123456789\n"
    "\tContent-Type: application/pdf; the continuation of a header stepped over\n"
    "X-Long-1: 0123456789012345678901234567890123456789012345678901234567890123456789\n"
    "\nsecond\n"
    "--m\nX-Long-2: 0123456789012345678901234567890123456789012345678901234567890123456789\n"
    "X-Long-3: 0123456789012345678901234567890123456789012345678901234567890123456789\n"
    "content-type: text/html\n\n<p>third</p>\n--m--\n";
// Stops without a closing delimiter or a second section, so the look ahead runs into the end of
// the input.
const char* const cut_off =
    "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\nhtml\n";

// An inline image or a text of the other kind between does not stop the search: in long_headers
// HTML is found at section 2, past the plain section 1. A PDF between does, so attachment_between
// answers no although section 2 is plain text.
constexpr preview_case preview_cases[] = {
    {"a text after an inline image", apple, "before", "--m", 0, section_kind::plain, answer::yes},
    {"the last text", apple, "after", "--m", 2, section_kind::plain, answer::no},
    {"no HTML at all", apple, "before", "--m", 0, section_kind::html, answer::no},
    {"an attachment ends the body", attachment_between, "untyped", "--m", 0, section_kind::plain,
     answer::no},
    {"inside the alternative's mixed", nested, "<p>", "--a-m", 0, section_kind::html, answer::no},
    {"a named file is no text", nested, "<p>", "--a-m", 0, section_kind::plain, answer::no},
    {"the alternative's plain part", nested, "plain\n", "--a", 0, section_kind::plain, answer::no},
    {"a text after long headers", long_headers, "first", "--m", 0, section_kind::plain,
     answer::yes},
    {"a type after long headers", long_headers, "first", "--m", 0, section_kind::html, answer::yes},
    {"the input ends inside", cut_off, "html", "--m", 0, section_kind::html, answer::no},
    {"an unknown multipart", apple, "before", "--x", 0, section_kind::plain, answer::no},
};

TEST(structure_preview, answers_alike_whole_and_byte_by_byte) {
  for (const auto& c : preview_cases) {
    // 1 << 20 is larger than any of the messages, so the source can hand over a whole one in a
    // single read.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      chunked_source source(c.message, step);
      structure_preview preview(source);
      // The walk asks when it has read the section's header block.
      const std::string message = c.message;
      std::string got;
      unsigned char buffer[5];
      // Reading one byte at a time stops right at the end of the first match, so whatever
      // text_follows needs beyond it has not been handed on yet.
      while (got.find(c.read_to) == std::string::npos) {
        const std::ptrdiff_t n = preview.read(buffer, 1);
        // Also ends the test if read_to never turns up, since a read of 0 at the end would
        // otherwise repeat forever.
        ASSERT_EQ(n, 1) << c.name;
        got += static_cast<char>(buffer[0]);
      }
      // EXPECT rather than ASSERT, so the rest of the message is still drained and compared after
      // a wrong answer.
      EXPECT_EQ(preview.text_follows(c.boundary, c.index, c.kind), c.want)
          << c.name << ", " << step << " bytes a read";
      // Bytes fetched for the look ahead must come out here, in order and once each, followed by
      // the rest of the source.
      for (std::ptrdiff_t n; (n = preview.read(buffer, sizeof buffer)) > 0;) {
        got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got, message) << c.name << ": handed on changed";
    }
  }
}

// The opposite direction: the message is read to its end first, and since the source cannot go
// back, the answers rest on what the preview kept.
TEST(structure_preview, text_before_in_the_same_body) {
  chunked_source source(attachment_between, 1 << 20);
  structure_preview preview(source);
  unsigned char buffer[4096];
  while (preview.read(buffer, sizeof buffer) > 0) {
  }
  EXPECT_FALSE(preview.text_precedes("--m", 0, section_kind::plain));
  // Section 1 is the PDF. The untyped section 0 before it counts as plain, and so not as HTML in
  // the last check.
  EXPECT_TRUE(preview.text_precedes("--m", 1, section_kind::plain));
  // the attachment between ends the first body
  EXPECT_FALSE(preview.text_precedes("--m", 2, section_kind::plain));
  EXPECT_FALSE(preview.text_precedes("--m", 1, section_kind::html));
}

// failing_source - the text, then a failure with EIO
class failing_source final : public byte_source {
 public:
  // The first call gives the text and each later one fails. done_ is set before the copy, so a
  // first read with room for fewer than the 53 bytes would lose the remainder.
  std::ptrdiff_t read(unsigned char* into, std::size_t n) override {
    if (done_) {
      errno = EIO;
      return -1;
    }
    done_ = true;
    const std::string text = "Content-Type: multipart/mixed; boundary=m\n\n--m\n\ntext\n";
    const std::size_t k = std::min(n, text.size());
    std::memcpy(into, text.data(), k);
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  bool done_ = false;
};

// The look ahead meets the error before the reader does. It answers no, and the reader must still
// get the failure from its own next read instead of a clean end of input.
TEST(structure_preview, a_failed_read_while_looking_is_handed_on) {
  failing_source source;
  structure_preview preview(source);
  unsigned char buffer[256];
  ASSERT_GT(preview.read(buffer, sizeof buffer), 0);
  EXPECT_EQ(preview.text_follows("--m", 0, section_kind::plain), answer::no);
  // Cleared so that the EIO checked below has to come from the following read and not from the
  // failure during text_follows.
  errno = 0;
  EXPECT_EQ(preview.read(buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace trailmarker
