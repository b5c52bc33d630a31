// flock: the lock belongs to the open file, so two opens in one process exclude each other
// as two processes do.
#include "platform/FileLock.h"

#include "platform/unix/OpenLockFile.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel {

struct FileLock::Held {};

FileLock::FileLock(const std::string& path, mode_t mode) {
  const int fd = lock_file::open(path, mode, outcome_, error_);
  if (fd < 0) return;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    error_ = errno;
    ::close(fd);
    return;
  }
  fd_ = fd;
  outcome_ = Outcome::held;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

}  // namespace vantorel
