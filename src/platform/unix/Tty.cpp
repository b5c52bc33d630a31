#include "platform/Tty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel {
namespace {

int openTerminal(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

bool Tty::available(const std::string& path) {
  const int fd = openTerminal(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Tty::Tty(const std::string& path) : fd_(openTerminal(path)) {}

Tty::~Tty() {
  if (fd_ >= 0) ::close(fd_);
}

void Tty::discardTyped() {
  ::tcflush(fd_, TCIFLUSH);
}

Tty::Read Tty::read(std::string& into) {
  char buffer[256];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Read::nothingYet;
  if (n <= 0) return Read::ended;
  into.append(buffer, static_cast<std::size_t>(n));
  return Read::bytes;
}

void Tty::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vantorel
