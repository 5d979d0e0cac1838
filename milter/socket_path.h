// milter/socket_path.h - the milter's unix socket, made so that no run
// removes a socket it did not make.
//
// libmilter removes the file at its socket's path as it stops, whatever
// socket is there by then, and a run that starts while another still
// serves would take the other's path from under it.  So the milter has
// libmilter make its socket at a private name beside the public one and
// renames it into place once it listens; at the end it removes the public
// name only while that is still its own socket.  Two runs started at once
// would both find the path free and both rename a socket into place, the
// second over the first: so a run holds a lock on a file beside the socket
// from before it looks at the path until its socket has left it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace trailmarker {

// unix_socket_path - the path of a libmilter socket given as unix:PATH,
// local:PATH or a bare absolute PATH; none for other kinds
std::optional<std::string> unix_socket_path(const std::string& address);

enum class socket_state : int { absent, stale, in_use, not_a_socket };

// probe_socket - what is at path: nothing, a socket nobody listens on, one
// that takes connections, or something other than a socket
socket_state probe_socket(const std::string& path);

// private_socket_path - the name beside path that the socket is made at
// before it is renamed into place ("DIR/.NAME.PID"), or none where that
// name would be too long for a socket address
std::optional<std::string> private_socket_path(const std::string& path, pid_t pid);

// socket_identity - device, inode and change time of the socket at path,
// once it is in place (an inode number is soon reused)
struct socket_identity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const socket_identity& o) const;
};

std::optional<socket_identity> identity_of_socket(const std::string& path);

// remove_if_ours - path removed if it is still the socket of `ours`
void remove_if_ours(const std::string& path, const socket_identity& ours);

// socket_lock_path - the lock file beside path ("DIR/.NAME.lock"); it is
// made when missing and never removed (a lock file removed while another
// run opens it would let two runs hold "the" lock)
std::string socket_lock_path(const std::string& path);

enum class lock_state : int { taken, held_by_another, failed };

// lock_socket - the exclusive lock on the socket's lock file, without
// waiting; the descriptor that holds it in fd (close-on-exec, kept across
// fork) when taken, errno set when failed
lock_state lock_socket(const std::string& path, int& fd);

}  // namespace trailmarker
