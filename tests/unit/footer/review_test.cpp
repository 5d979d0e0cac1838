// Footer files holding a NUL byte: the footer text ends at the first NUL,
// and the smart-mode markers are looked for and added within that text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "footer/footer_files.h"
#include "footer/tables.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

const std::string P = plain_prefix;
const std::string S = plain_suffix;

using footer_file_with_nul = test::fresh_state;

TEST_F(footer_file_with_nul, markers_within_the_text_before_the_nul) {
  struct nul_case {
    const char* name;
    std::string file;
    std::string footer;
  };

  const nul_case cases[] = {
      {"no markers: both added around the text", std::string("abc\0def\n", 8), P + "\nabc\n" + S},
      {"markers only after the NUL are not in the text",
       std::string("abc\0", 4) + P + "\nx\n" + S + "\n", P + "\nabc\n" + S},
      {"prefix before, suffix after the NUL: the suffix is added",
       P + "\nabc" + std::string("\0", 1) + S + "\n", P + "\nabc\n" + S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("footer", std::ios::binary | std::ios::trunc) << c.file;
    const loaded_footer loaded = load_footer("footer", plain_prefix, plain_suffix);
    EXPECT_EQ(test::escaped(loaded.text), test::escaped(c.footer));
  }
}

}  // namespace
}  // namespace trailmarker
