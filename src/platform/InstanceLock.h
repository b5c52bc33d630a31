// The lock that makes one agent per user and data directory: held for the life of the
// process, released by the system when it ends however it ends, so a crash leaves nothing
// that blocks the next start.
#pragma once

#include <string>

namespace vantorel {

class InstanceLock {
 public:
  enum class Outcome { taken, heldElsewhere, failed };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Creates path (mode 0600) when missing and tries to lock it without waiting. reason: why
  // it failed, for a person.
  Outcome take(const std::string& path, std::string* reason = nullptr);

 private:
  int fd_ = -1;
};

// Whether the process at the other end of the connected local socket fd runs as this user.
bool peerIsThisUser(int fd);

}  // namespace vantorel
