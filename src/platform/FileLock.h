// An exclusive lock on a file that keeps out every other holder, in this process or another,
// for as long as the FileLock lives; the system releases it when the process ends however it
// ends. The file is created (mode given, not masked by the umask) when missing; a symbolic
// link or anything but a regular file in its place is refused.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vantorel {

class FileLock {
 public:
  enum class Outcome { held, refused, failed };

  // Waits until the lock is free.
  FileLock(const std::string& path, mode_t mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // held; refused when the path is a link or not a regular file; failed with error() set.
  Outcome outcome() const { return outcome_; }
  int error() const { return error_; }

 private:
  struct Held;
  Outcome outcome_ = Outcome::failed;
  int error_ = 0;
  int fd_ = -1;
  std::unique_ptr<Held> held_;  // what the layer needs besides the descriptor
};

}  // namespace vantorel
