// Loading footer files: the final line end, the smart-mode markers and the
// paths that cannot serve as a footer.
#include "footer/footer_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "footer/tables.h"
#include "support/harness.h"

namespace trailmarker {
namespace {

const std::string P = plain_prefix;
const std::string S = plain_suffix;

struct footer_file : test::fresh_state {
  void TearDown() override {
    std::free(buffer);
    fresh_state::TearDown();
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // load_file - the footer loaded from path (the one loaded before freed)
  const char* load_file(const std::string& path, const char* prefix, const char* suffix) {
    std::free(buffer);
    buffer = text = nullptr;
    load_footer(&text, &buffer, path.c_str(), prefix, suffix);
    return text;
  }

  // load - the footer as loaded from a file holding bytes
  std::string load(const std::string& bytes, bool markers) {
    return load_file(write("footer", bytes), markers ? plain_prefix : nullptr,
                     markers ? plain_suffix : nullptr);
  }

  char* text = nullptr;
  char* buffer = nullptr;
};

struct load_case {
  const char* name;
  std::string file;
  bool markers;
  std::string footer;
};

TEST_F(footer_file, line_ends_and_markers) {
  const load_case cases[] = {
      {"one final LF dropped", "word\n", false, "word"},
      {"only one of two final LFs", "word\n\n", false, "word\n"},
      {"no final LF", "word", false, "word"},
      {"inner line ends kept", "a\nb\r\n", false, "a\nb\r"},
      {"empty file", "", false, ""},
      {"a single LF", "\n", false, ""},
      {"neither marker", "text\n", true, P + "\ntext\n" + S},
      {"empty file with markers", "", true, P + "\n\n" + S},
      {"prefix and suffix after it", P + "\ntext\n" + S + "\n", true, P + "\ntext\n" + S},
      {"prefix only", "top\n" + P + "\ntext\n", true, "top\n" + P + "\ntext\n" + S},
      {"suffix only", "text\n" + S + "\n", true, P + "\ntext\n" + S},
      {"suffix before prefix", S + "\ntext\n" + P + "\n", true, S + "\ntext\n" + P + "\n" + S},
      {"markers inside lines count", "a" + P + "b" + S + "c", true, "a" + P + "b" + S + "c"},
      {"a near miss is no marker", "------~---------\n", true, P + "\n------~---------\n" + S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::escaped(load(c.file, c.markers)), test::escaped(c.footer));
  }
}

TEST_F(footer_file, one_marker_alone_is_no_marker) {
  // The MIME footer is loaded without markers even in smart mode.
  const std::string path = write("footer", "text\n");
  EXPECT_STREQ(load_file(path, plain_prefix, nullptr), "text");
  EXPECT_STREQ(load_file(path, nullptr, plain_suffix), "text");
}

TEST_F(footer_file, bytes_kept_as_they_are) {
  EXPECT_EQ(load("caf\xc3\xa9 \xff\t\n", false), "caf\xc3\xa9 \xff\t");
}

struct unusable_case {
  const char* name;
  const char* path;  // inside the test directory
  const char* error;
};

TEST_F(footer_file, unusable_paths_fail_66) {
  ASSERT_EQ(mkdir((dir.path() + "/directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const unusable_case cases[] = {
      {"missing file", "missing", "No such file or directory"},
      {"directory", "directory", "Is a directory"},
      {"dangling symlink", "dangling", "No such file or directory"},
      {"FIFO", "fifo", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.path;
    const outcome o = test::failure_of([&] { load_file(path, nullptr, nullptr); });
    EXPECT_EQ(o.status, EX_NOINPUT);
    EXPECT_EQ(o.text(), std::string("error opening footer file (") + c.error + ")");
  }
}

}  // namespace
}  // namespace trailmarker
