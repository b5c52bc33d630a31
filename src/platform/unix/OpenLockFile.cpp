#include "platform/unix/OpenLockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel {

int lock_file::open(const std::string& path, mode_t mode, FileLock::Outcome& outcome, int& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // A link in its place is refused through O_NOFOLLOW.
    outcome = errno == ELOOP ? FileLock::Outcome::refused : FileLock::Outcome::failed;
    error = errno;
    return -1;
  }
  struct stat st {};
  const bool examined = ::fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    outcome = examined ? FileLock::Outcome::refused : FileLock::Outcome::failed;
    error = examined ? 0 : errno;
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, mode);  // not masked by the umask
  return fd;
}

}  // namespace vantorel
