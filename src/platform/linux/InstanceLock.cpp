#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorel {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Outcome InstanceLock::take(const std::string& path, std::string* reason) {
  // Close-on-exec: a terminal or Claude Code started by the agent must not hold the lock on
  // after the agent has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (reason) *reason = "Couldn't open " + path + ": " + std::strerror(errno) + ".";
    return Outcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Outcome::heldElsewhere;
    if (reason) *reason = "Couldn't lock " + path + ": " + std::strerror(error) + ".";
    return Outcome::failed;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Outcome::taken;
}

bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

}  // namespace vantorel
