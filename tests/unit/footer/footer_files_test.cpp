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

// Checks how load_footer turns a file into footer text: converted from a charset if one is given,
// a leading byte order mark dropped, line ends made LF, one final LF removed and missing markers
// added. Tests write a file with write and load it through load_file or load, which keep the
// result in the fixture. Failures, for a bad charset or a path that is no regular file, are caught
// with failure_of and compared by exit status and text.
const std::string P = plain_prefix;
// Strings instead of bare pointers, so that the tables can join them to literals with +.
const std::string S = plain_suffix;

struct footer_file : test::fresh_state {
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Binary mode keeps CR and LF as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // load_file - the footer loaded from path (the one loaded before freed)
  const char* load_file(const std::string& path, const char* prefix, const char* suffix,
                        const char* charset = nullptr) {
    loaded = load_footer(path.c_str(), prefix, suffix, charset);
    replaced = loaded.replaced;
    // Points into loaded, so it is good only until the next load_file call.
    return loaded.text.c_str();
  }

  // load - the footer as loaded from a file holding bytes
  std::string load(const std::string& bytes, bool markers) {
    // Passes both markers or neither, as one alone is not taken as smart mode.
    return load_file(write("footer", bytes), markers ? plain_prefix : nullptr,
                     markers ? plain_suffix : nullptr);
  }

  loaded_footer loaded;
  std::size_t replaced = 0;
};

struct load_case {
  const char* name;
  std::string file;
  bool markers;
  std::string footer;
};

TEST_F(footer_file, line_ends_and_markers) {
  // Markers are searched anywhere in the text, not just on lines of their own, and only the
  // missing one is added. A suffix before the prefix does not close it, so a second suffix follows
  // at the end. With an empty file the prefix, a line end, the empty text, a line end and the
  // suffix give P, two LFs and S. In "a\r\rb\r\n" each CR not followed by LF is a line end, hence
  // the empty line.
  const load_case cases[] = {
      {"one final LF dropped", "word\n", false, "word"},
      {"only one of two final LFs", "word\n\n", false, "word\n"},
      {"no final LF", "word", false, "word"},
      {"inner line ends kept", "a\nb\n\nc\n", false, "a\nb\n\nc"},
      {"CR LF read as LF", "\r\n-- \r\nword\r\n", false, "\n-- \nword"},
      {"CR-only line ends read as LF", "a\rb\r", false, "a\nb"},
      {"lone CR among CR LFs", "a\r\rb\r\n", false, "a\n\nb"},
      {"byte order mark dropped", "\xEF\xBB\xBFword\n", false, "word"},
      {"only a leading mark", "a\xEF\xBB\xBF\n", false, "a\xEF\xBB\xBF"},
      {"CR LF and a mark with markers", "\xEF\xBB\xBF" + P + "\r\ntext\r\n", true,
       P + "\ntext\n" + S},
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
  // Without a charset nothing is converted: \xff stays, while the table below, with utf-8 named,
  // has it replaced. The tab before the final LF stays too.
  EXPECT_EQ(load("caf\xc3\xa9 \xff\t\n", false), "caf\xc3\xa9 \xff\t");
}

struct charset_case {
  const char* name;
  const char* charset;
  std::string file, footer;
  // Number of places in the file that could not be converted and became U+FFFD.
  std::size_t replaced;
};

TEST_F(footer_file, converted_from_its_charset) {
  // The UTF-16 strings need their explicit lengths, 18 and 6, because they contain NUL bytes that
  // would end a plain literal early. With utf-16le the conversion leaves the mark in the text as a
  // character, and it has to be dropped afterwards.
  const charset_case cases[] = {
      {"Latin-1", "latin1", "\n-- \nM\xfcller\n", "\n-- \nM\xc3\xbcller", 0},
      {"windows-1252 with CR LF", "cp1252", "\x80 5\r\n", "\xe2\x82\xac 5", 0},
      // The mark and the line ends are found in the converted text.
      {"UTF-16 with its mark and CR LF", "utf-16",
       std::string("\xff\xfe\r\0\n\0-\0-\0 \0\r\0\n\0\xfc\0", 18), "\n-- \n\xc3\xbc", 0},
      {"UTF-16LE: the mark is a character", "utf-16le", std::string("\xff\xfeo\0k\0", 6), "ok", 0},
      {"bytes not in the charset", "utf-8", "a\xff\n", "a\xef\xbf\xbd", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("footer", c.file);
    EXPECT_EQ(test::escaped(load_file(path, nullptr, nullptr, c.charset)), test::escaped(c.footer));
    EXPECT_EQ(replaced, c.replaced);
  }
  const std::string path = write("footer", "text\n");
  // An iconv suffix and an empty name are refused in the same way as a charset that does not
  // exist.
  for (const char* unknown : {"x-no-such-charset", "utf-8//TRANSLIT", ""}) {
    SCOPED_TRACE(unknown);
    const outcome o = test::failure_of([&] { load_file(path, nullptr, nullptr, unknown); });
    EXPECT_EQ(o.status, EX_USAGE);
    // The line names the charset, not the file.
    EXPECT_EQ(o.text(), std::string("unknown footer charset: iconv does not convert it to UTF-8") +
                            (*unknown != '\0' ? " " : "") + unknown);
  }
}

struct unusable_case {
  const char* name;
  const char* path;  // inside the test directory
  const char* error;
};

TEST_F(footer_file, unusable_paths_fail_66) {
  ASSERT_EQ(mkdir((dir.path() + "/directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()), 0);
  // The FIFO has no writer, so a loader that simply opened it for reading would wait forever and
  // hang the test.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  // The link is followed to its target, so a dangling one gives the same error as a missing file.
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
