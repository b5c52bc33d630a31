#include "platform/FileStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel {
namespace {

// st_mtim is POSIX.1-2008; a macOS layer reads st_mtimespec.
FileStamp stampFrom(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          S_ISREG(st.st_mode)};
}

// Reads to the end; false when a read fails.
bool readAll(int fd, std::string& text) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampFrom(st);
}

std::optional<FileStamp> stampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampFrom(st);
}

std::optional<StampedText> readStamped(const std::string& path) {
  StampedText read;
  read.file = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!read.file) return std::nullopt;
  auto stamp = stampOf(read.file.get());
  if (!stamp) return std::nullopt;
  if (!stamp->regular) {
    errno = EISDIR;
    return std::nullopt;
  }
  read.stamp = *stamp;
  if (!readAll(read.file.get(), read.text)) return std::nullopt;
  return read;
}

}  // namespace vantorel
