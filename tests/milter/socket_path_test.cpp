// The milter's unix socket: the paths libmilter's notations name, and what
// a path holds (nothing, a stale socket, one in use, something else).
#include "milter/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace trailmarker {
namespace {

// The result is an optional: a path for the unix notations, with or without a prefix, and nothing
// for the inet ones.
TEST(socket_path, notations) {
  EXPECT_EQ(unix_socket_path("unix:/run/x.sock"), "/run/x.sock");
  EXPECT_EQ(unix_socket_path("local:/run/x.sock"), "/run/x.sock");
  EXPECT_EQ(unix_socket_path("/run/x.sock"), "/run/x.sock");
  EXPECT_FALSE(unix_socket_path("inet:8891@127.0.0.1"));
  EXPECT_FALSE(unix_socket_path("inet6:8891"));
  EXPECT_EQ(private_socket_path("/run/t/milter.sock", 42), "/run/t/.milter.sock.42");
  // The private name adds a dot in front and the number behind, 125 characters here, while
  // sun_path holds 108 bytes on Linux.
  EXPECT_FALSE(private_socket_path("/" + std::string(120, 'x'), 42)) << "too long for sun_path";
}

TEST(socket_path, states) {
  char dir[] = "/tmp/socket_path_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s.sock";
  EXPECT_EQ(probe_socket(path), socket_state::absent);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Without listen a connection would be refused, and the bound socket would look like a stale
  // one.
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(probe_socket(path), socket_state::in_use);
  std::optional<socket_identity> ours = identity_of_socket(path);
  ASSERT_TRUE(ours);
  // Closing the descriptor leaves the socket's file behind with nobody to answer, which is what
  // makes it stale.
  close(fd);
  EXPECT_EQ(probe_socket(path), socket_state::stale);

  // Another socket at the path by now: not ours to remove.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The old file had to be unlinked first, since bind fails on a path that exists.
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  remove_if_ours(path, *ours);
  EXPECT_EQ(access(path.c_str(), F_OK), 0) << "another's socket removed";
  // With the identity read afresh from the path, the same call does remove the file.
  remove_if_ours(path, *identity_of_socket(path));
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "its own socket left";
  close(fd);

  std::string file = std::string(dir) + "/file";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_EQ(probe_socket(file), socket_state::not_a_socket);
  unlink(file.c_str());
  // rmdir takes an empty directory only, so both the socket and the file must be gone by now.
  rmdir(dir);
}

}  // namespace
}  // namespace trailmarker
