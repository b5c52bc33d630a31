// fcntl record locks: they belong to the process, not to the open file, and any close of the
// file by the process drops them. So the process keeps its own table of held files: a second
// lock on the same file within the process waits on the table, and the descriptor of a held
// file stays open until the lock is released.
#include "platform/FileLock.h"

#include "platform/FileStamp.h"
#include "platform/unix/OpenLockFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

namespace vantorel {
namespace {

using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The files this process holds locked. Belongs to the process, as the fcntl locks do.
struct HeldFiles {
  std::mutex m;
  std::condition_variable released;
  std::set<FileKey> keys;
};

HeldFiles& heldFiles() {
  static HeldFiles files;
  return files;
}

}  // namespace

struct FileLock::Held {
  FileKey key;
};

FileLock::FileLock(const std::string& path, mode_t mode) {
  const int fd = lock_file::open(path, mode, outcome_, error_);
  if (fd < 0) return;
  const auto stamp = stampOf(fd);
  if (!stamp) {
    error_ = errno;
    ::close(fd);
    return;
  }
  const FileKey key{stamp->device, stamp->inode};
  auto& files = heldFiles();
  {
    std::unique_lock lock(files.m);
    files.released.wait(lock, [&] { return !files.keys.contains(key); });
    files.keys.insert(key);
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int rc;
  while ((rc = ::fcntl(fd, F_SETLKW, &whole)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    error_ = errno;
    ::close(fd);
    {
      std::lock_guard lock(files.m);
      files.keys.erase(key);
    }
    files.released.notify_all();
    return;
  }
  fd_ = fd;
  held_ = std::make_unique<Held>(Held{key});
  outcome_ = Outcome::held;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the fcntl lock
  auto& files = heldFiles();
  {
    std::lock_guard lock(files.m);
    files.keys.erase(held_->key);
  }
  files.released.notify_all();
}

}  // namespace vantorel
