// Loading footer files: the final line end, the smart-mode markers and the
// paths that cannot serve as a footer.
#include "driver/footer_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/harness.h"

namespace trailmarker {
namespace {

// Writes small files into a temporary directory, loads them as footers and compares the resulting
// text, or the exit status and message when the path is unusable. Each test gets a fresh directory
// and reset state from the fixture, and load passes both markers or neither. The loaded footer
// sits in globals, so tests that load repeatedly free it between loads. The two markers are held
// as strings here so that expected texts can be built with +.
const std::string P = plain_prefix;
const std::string S = plain_suffix;

class footer_file : public testing::Test {
 protected:
  void SetUp() override {
    test::reset_all();
    std::string tmpl = testing::TempDir() + "footer_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the writable string; dir takes the name
    // only after that succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }

  void TearDown() override {
    test::reset_all();  // frees the footers
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // caller loads it. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // load - the footer as loaded from a file holding bytes
  std::string load(const std::string& bytes, bool markers) {
    const std::string path = write("footer", bytes);
    load_footer(&plain_footer, &plain_footer_buffer, path.c_str(), markers ? plain_prefix : nullptr,
                markers ? plain_suffix : nullptr);
    // Returned as a string copy, which stays valid after free_footers.
    return plain_footer;
  }

  std::string dir;
};

struct load_case {
  const char* name;
  std::string file;
  bool markers;
  std::string footer;
};

TEST_F(footer_file, line_ends_and_markers) {
  // One final LF is dropped first, then missing markers are added: a prefix with LF in front, LF
  // with a suffix behind. An empty file thus becomes prefix, two LFs, suffix. A suffix counts only
  // after the prefix, so with the order reversed another one is appended, and a marker is found
  // even in the middle of a line.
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
    // The next pass loads into the same two globals, so this footer is released first.
    free_footers();
  }
}

TEST_F(footer_file, one_marker_alone_is_no_marker) {
  // The MIME footer is loaded without markers even in smart mode.
  const std::string path = write("footer", "text\n");
  // With just one of the two marker arguments, nothing is added on either side: "text\n" only
  // loses its final LF.
  load_footer(&mime_footer, &mime_footer_buffer, path.c_str(), plain_prefix, nullptr);
  EXPECT_STREQ(mime_footer, "text");
  free_footers();
  load_footer(&mime_footer, &mime_footer_buffer, path.c_str(), nullptr, plain_suffix);
  EXPECT_STREQ(mime_footer, "text");
}

TEST_F(footer_file, bytes_kept_as_they_are) {
  // The tab before the line end stays, and so does FF, which is not valid UTF-8: loading neither
  // trims blanks nor checks the charset.
  EXPECT_EQ(load("caf\xc3\xa9 \xff\t\n", false), "caf\xc3\xa9 \xff\t");
}

struct unusable_case {
  const char* name;
  const char* path;  // inside the test directory
  // The system's text for the errno value. It is placed in a regular expression, so a new entry
  // with special characters would need escaping.
  const char* error;
};

// Death tests fork here (the default style): a re-run child would make a
// test directory of its own and leave it behind.
TEST_F(footer_file, unusable_paths_exit_66) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(mkdir((dir + "/directory").c_str(), 0700), 0);
  // The link itself exists but its target does not, so the error matches that of a missing file.
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The load has to
  // fail with "Invalid argument" instead of hanging.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const unusable_case cases[] = {
      {"missing file", "missing", "No such file or directory"},
      {"directory", "directory", "Is a directory"},
      {"dangling symlink", "dangling", "No such file or directory"},
      {"FIFO", "fifo", "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.path;
    EXPECT_EXIT(load_footer(&plain_footer, &plain_footer_buffer, path.c_str(), nullptr, nullptr),
                testing::ExitedWithCode(66),
                std::string("^error: error opening footer file \\(") + c.error + "\\)\n$");
  }
}

}  // namespace
}  // namespace trailmarker
