#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vantorel {
namespace {

// The process id keeps two processes from sharing a temporary file.
std::string tempName(const std::string& name, pid_t pid) {
  return name + "." + std::to_string(pid) + ".tmp";
}

// Leaves errno as the failed write() set it.
bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes the temporary files of writers that were killed mid-write: they would otherwise
// pile up, one per crash. A file whose writer is alive (another agent process) is left alone.
void removeDeadWritersTemps(const std::string& dir, const std::string& name) {
  const std::string prefix = name + ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) continue;
    const std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// Makes the rename itself durable. Errors are ignored: the new content is already in place and
// readable, and some file systems refuse fsync on a directory.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<int> replaceFile(const std::string& dir, const std::string& name,
                               const std::string& text, mode_t mode) {
  const std::string target = dir + "/" + name;
  const std::string temp = dir + "/" + tempName(name, ::getpid());
  ::unlink(temp.c_str());  // a leftover of a crashed write; any error shows at open
  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  ::fchmod(fd, mode);  // the umask may have taken bits away; the mode is fixed, not masked
  // The content must be on disk before the rename, or a crash can leave an empty file on file
  // systems with delayed allocation. (A macOS layer needs F_FULLFSYNC for the same promise.)
  int error = 0;
  if (!writeAll(fd, text) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  ::chmod(target.c_str(), mode);
  syncDirectory(dir);
  removeDeadWritersTemps(dir, name);
  return std::nullopt;
}

}  // namespace vantorel
