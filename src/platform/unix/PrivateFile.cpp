#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace vantorel {

PrivateFile::PrivateFile(const std::string& what, const std::string& name, const std::string& text)
    : what_(what) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-run-XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("its directory could not be made");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0700);  // mkdtemp's mode, whatever the umask
  path_ = dir_ + "/" + name;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("it could not be created");
  ::fchmod(fd, 0600);
  bool written = true;
  for (std::string_view rest = text; written && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) written = false;
  if (!written) fail("it could not be written");
}

PrivateFile::~PrivateFile() {
  remove();
}

void PrivateFile::fail(const char* step) {
  const std::string reason = std::generic_category().message(errno);
  remove();
  throw std::runtime_error("The file for " + what_ + " failed: " + step + " (" + reason + ").");
}

void PrivateFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace vantorel
