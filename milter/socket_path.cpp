// milter/socket_path.cpp - the milter's unix socket, checked and put in place.
#include "milter/socket_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trailmarker {

// Finds out what is at a unix socket's path, and makes the names, identity and lock with which a
// run puts its own socket there and later removes it. The address is first reduced to a path:
// "unix:/run/a" and "/run/a" both give "/run/a", while other kinds give none. Private name and
// lock file sit in the same directory as the socket, and the functions keep no state: the caller
// holds the identity and the lock's descriptor between calls.
std::optional<std::string> unix_socket_path(const std::string& address) {
  for (const char* kind : {"unix:", "local:"}) {
    std::size_t n = std::strlen(kind);
    if (address.compare(0, n, kind) == 0) return address.substr(n);
  }
  if (!address.empty() && address[0] == '/') return address;
  return std::nullopt;
}

socket_state probe_socket(const std::string& path) {
  struct stat st {};

  // lstat does not follow links, so a symbolic link counts as not_a_socket even when it leads to
  // one.
  if (lstat(path.c_str(), &st) != 0) return socket_state::absent;
  if (!S_ISSOCK(st.st_mode)) return socket_state::not_a_socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return socket_state::stale;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_state::stale;
  bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Kept before close, which may change errno.
  int saved = errno;
  close(fd);
  // Refused: nobody listens.  Anything else (no permission, say) is taken
  // as in use, so that a socket of another's is never replaced.
  if (answered) return socket_state::in_use;
  return saved == ECONNREFUSED ? socket_state::stale : socket_state::in_use;
}

std::optional<std::string> private_socket_path(const std::string& path, pid_t pid) {
  std::size_t slash = path.rfind('/');
  // A path without a slash is in the current directory. For "/a.sock" and pid 42 dir is empty and
  // the result is "/.a.sock.42".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string mine = dir + "/." + name + "." + std::to_string(pid);
  // With >= a byte is left for the terminating null.
  if (mine.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return mine;
}

std::optional<socket_identity> identity_of_socket(const std::string& path) {
  struct stat st {};

  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return socket_identity{st.st_dev, st.st_ino, st.st_ctim};
}

bool socket_identity::operator==(const socket_identity& o) const {
  return device == o.device && inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

void remove_if_ours(const std::string& path, const socket_identity& ours) {
  std::optional<socket_identity> now = identity_of_socket(path);
  // Nothing is removed when the path is missing, is no socket, or holds a socket with another
  // identity.
  if (now && *now == ours) unlink(path.c_str());
}

std::string socket_lock_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "/." + name + ".lock";
}

lock_state lock_socket(const std::string& path, int& fd) {
  // Read-only is enough for flock, and opens a lock file an earlier run
  // under another user left readable.
  fd = open(socket_lock_path(path).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return lock_state::failed;
  // The lock lasts as long as the open descriptor, so on success fd is left open for the caller to
  // keep.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock_state::taken;
  int saved = errno;
  close(fd);
  fd = -1;
  // close may have changed errno, which the caller reads when the lock failed.
  errno = saved;
  return saved == EWOULDBLOCK ? lock_state::held_by_another : lock_state::failed;
}

}  // namespace trailmarker
