// Spool files: nameless, CR LF turned into LF on the way in whatever the
// pieces, and read back with the header block found, compared and sent out
// with CR LF again.
#include "milter/spool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace trailmarker {
namespace {

// Uses EXPECT_NE because the ASSERT macros return without a value and cannot stand in a function
// that returns a string. Callers remove the directory with rmdir, which works when it is empty.
std::string temporary_directory() {
  char name[] = "/tmp/milter_spool_test.XXXXXX";
  EXPECT_NE(mkdtemp(name), nullptr);
  return name;
}

// Reads the whole file from offset 0 with pread, which leaves the descriptor's own position alone,
// so looking at a spool does not disturb later writes to it. Bytes not yet flushed are not seen.
std::string contents(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Counts the names that do not begin with a dot, which leaves out "." and "..".
int entries(const std::string& directory) {
  int n = 0;
  DIR* d = opendir(directory.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct smtp_case {
  const char* name;
  std::string in, out;
};

// Each case whole, then one byte a call, then in two pieces at every point:
// a CR LF split between two calls is still one line end.
TEST(spool_file, smtp_line_ends_in_any_pieces) {
  const smtp_case cases[] = {
      {"line ends", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR kept", "a\rb\r", "a\rb\r"},
      {"CR before CR LF", "a\r\r\nb", "a\r\nb"},
      {"bare LF kept", "a\nb\r\n", "a\nb\n"},
      {"CR LF at both ends", "\r\nx\r\n", "\nx\n"},
      {"byte 255 and NUL", std::string("\xff\0\r\n", 4), std::string("\xff\0\n", 3)},
  };
  std::string directory = temporary_directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first split is the whole input and the second, empty here, is filled with ones below.
    // The six bytes of "a\r\nb\r\n" then add five pairs, from 1+5 to 5+1, so seven splits in all.
    std::vector<std::vector<std::size_t>> splits{{c.in.size()}, {}};
    for (std::size_t i = 0; i < c.in.size(); ++i) splits[1].push_back(1);
    for (std::size_t i = 1; i < c.in.size(); ++i) splits.push_back({i, c.in.size() - i});
    for (const auto& pieces : splits) {
      spool_file spool;
      ASSERT_TRUE(spool.open(directory.c_str()));
      std::size_t at = 0;
      for (std::size_t n : pieces) {
        ASSERT_TRUE(spool.write_smtp(reinterpret_cast<const unsigned char*>(c.in.data()) + at, n));
        at += n;
      }
      // A CR at the end of a piece cannot be judged until the next byte is known. The flush
      // settles the last one: "a\rb\r" must end with its CR in the file.
      ASSERT_TRUE(spool.flush());
      EXPECT_EQ(contents(spool.fd()), c.out);
      // The size counts bytes as stored, after the conversion: 4 for "a\r\nb\r\n", not 6.
      EXPECT_EQ(spool.size(), static_cast<off_t>(c.out.size()));
    }
  }
  EXPECT_EQ(entries(directory), 0) << "a spool file has a name";
  rmdir(directory.c_str());
}

// Past the write buffer and the read pieces: the bytes and their order survive.
TEST(spool_file, large_message_round_trip) {
  std::string directory = temporary_directory();
  std::string body;
  for (int i = 0; body.size() < 3 * spool_buffer_size + 7; ++i) {
    body += "line " + std::to_string(i) + (i % 3 == 0 ? "\r" : "") + "\r\n";
  }
  std::string lf;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops a CR only when an LF follows, so "\r\r\n" becomes "\r\n". This works out the expected
    // bytes without the code under test.
    if (!(body[i] == '\r' && body[i + 1] == '\n')) lf += body[i];
  }
  spool_file spool;
  ASSERT_TRUE(spool.open(directory.c_str()));
  // The header goes in by write, which leaves its LF line ends as they are. Its 6 bytes are the
  // offset from which the body is sent below.
  ASSERT_TRUE(spool.write("X: y\n\n", 6));
  ASSERT_TRUE(spool.write_smtp(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
  ASSERT_TRUE(spool.flush());
  EXPECT_EQ(contents(spool.fd()), "X: y\n\n" + lf);

  std::string sent;
  ASSERT_TRUE(send_with_crlf(spool.fd(), 6, [&](const unsigned char* p, std::size_t n) {
    EXPECT_LE(n, spool_buffer_size);
    sent.append(reinterpret_cast<const char*>(p), n);
    return true;
  }));
  // This holds because the body has no bare LF: one of those would be kept on the way in and leave
  // as CR LF. A stored "\r\n" has to leave as "\r\r\n", so the LF gets its CR even after another
  // CR.
  EXPECT_EQ(sent, body) << "LF out is not the inverse of CR LF in";
  EXPECT_FALSE(send_with_crlf(spool.fd(), 6, [](const unsigned char*, std::size_t) {
    return false;
  })) << "a refused piece is not reported";
  rmdir(directory.c_str());
}

// body_at is the offset of the first byte after the empty line, or 0 when none is found within the
// limit. The block leaves out the LF of its last line and the empty line.
struct block_case {
  const char* name;
  std::string file;
  off_t body_at;
  std::string block;
};

TEST(read_header_block, finds_the_empty_line) {
  std::string pad(5000, 'x');
  // In the first case the two fields take bytes 0 to 9 and the empty line is byte 10, so the body
  // is at 11. In the third, 3 + 4090 bytes and two LFs put it at 4095.
  const block_case cases[] = {
      {"two fields", "A: 1\nB: 2\n\nbody\n", 11, "A: 1\nB: 2"},
      {"empty block", "\nbody", 1, ""},
      {"empty line across a read piece", "X: " + pad.substr(0, 4090) + "\n\nb", 4095,
       "X: " + pad.substr(0, 4090)},
      {"no empty line", "A: 1\nB: 2\n", 0, ""},
      {"past the limit", "X: " + pad + "\n\n", 0, ""},
  };
  std::string directory = temporary_directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spool_file spool;
    ASSERT_TRUE(spool.open(directory.c_str()));
    ASSERT_TRUE(spool.write(c.file.data(), c.file.size()));
    ASSERT_TRUE(spool.flush());
    std::string block;
    // The limit of 4500 lies between the long block that must be found, with its body at 4095, and
    // the one of 5003 bytes that must not.
    EXPECT_EQ(read_header_block(spool.fd(), 4500, block), c.body_at);
    // With a result of 0 the text in block is left unchecked, so callers should not count on it.
    if (c.body_at > 0) {
      EXPECT_EQ(block, c.block);
    }
  }
  rmdir(directory.c_str());
}

TEST(same_bytes, from_offsets_to_the_ends) {
  std::string directory = temporary_directory();
  spool_file a, b;
  ASSERT_TRUE(a.open(directory.c_str()));
  ASSERT_TRUE(b.open(directory.c_str()));
  std::string big(200000, 'q');
  // The headers are 6 and 7 bytes long, so the equal parts begin at different offsets, as they do
  // when a header has been changed and the body has not.
  std::string in = "H: 1\n\n" + big, out = "H: 22\n\n" + big;
  ASSERT_TRUE(a.write(in.data(), in.size()) && a.flush());
  ASSERT_TRUE(b.write(out.data(), out.size()) && b.flush());
  EXPECT_EQ(same_bytes(a.fd(), 6, b.fd(), 7), 1);
  EXPECT_EQ(same_bytes(a.fd(), 5, b.fd(), 7), 0) << "one byte longer";
  ASSERT_TRUE(b.write("z", 1) && b.flush());
  EXPECT_EQ(same_bytes(a.fd(), 6, b.fd(), 7), 0) << "one byte more at the end";
  // An unusable descriptor gives -1, apart from 0 for different bytes, so a caller must not treat
  // the result as a plain true or false.
  EXPECT_EQ(same_bytes(-1, 0, b.fd(), 0), -1);
  rmdir(directory.c_str());
}

// One file serves message after message: opened again it is empty, with
// nothing of the last message, and its directory gains no file.
TEST(spool_file, emptied_for_the_next_message) {
  std::string directory = temporary_directory();
  spool_file spool;
  ASSERT_TRUE(spool.open(directory.c_str()));
  int fd = spool.fd();
  ASSERT_TRUE(spool.write("first message, long\n", 20) && spool.flush());
  // The piece ends in a CR that waits for its next byte, and nothing is flushed. The open that
  // follows has to forget that CR as well as the bytes, or it would turn up before the "x".
  ASSERT_TRUE(spool.write_smtp(reinterpret_cast<const unsigned char*>("held\r"), 5));
  ASSERT_TRUE(spool.open(directory.c_str()));
  // Opening again keeps the descriptor, so the file is emptied and used again, not made anew.
  EXPECT_EQ(spool.fd(), fd);
  EXPECT_EQ(spool.size(), 0);
  ASSERT_TRUE(spool.write("x\n", 2) && spool.flush());
  EXPECT_EQ(contents(spool.fd()), "x\n") << "bytes or a held CR of the last message came back";
  spool.empty();
  EXPECT_EQ(contents(spool.fd()), "");
  // Counted while the spool is still open, so the missing name is not the result of cleaning up.
  EXPECT_EQ(entries(directory), 0);
  rmdir(directory.c_str());
}

TEST(spool_file, errors) {
  spool_file spool;
  EXPECT_FALSE(spool.open("/nonexistent/spool"));
  // errno is looked at right after the failed open, which has to leave the system's reason in
  // place for its caller.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(spool.is_open());
}

}  // namespace
}  // namespace trailmarker
