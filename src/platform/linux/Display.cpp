#include "platform/linux/DisplayEnvironment.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::Display {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kX11TcpPortBase = 6000;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Connects fd within the time limit; fd is non-blocking.
bool connectWithin(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, kConnectTimeoutMs) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A leading '@' names a socket in the abstract namespace.
bool connectUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  bool ok = connectWithin(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return ok;
}

bool connectTcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = connectWithin(fd, a->ai_addr, a->ai_addrlen);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

bool waylandReachable(const Environment& e) {
  if (!e.waylandDisplay) return false;
  const std::string& name = *e.waylandDisplay;
  if (name[0] == '/') return connectUnix(name);
  if (!e.runtimeDir) return false;
  return connectUnix(*e.runtimeDir + "/" + name);
}

// DISPLAY is [host]:number[.screen]; a host of "unix" or none means the local socket.
bool x11Reachable(const Environment& e) {
  if (!e.x11Display) return false;
  const std::string& d = *e.x11Display;
  if (d[0] == '/') return connectUnix(d);
  auto colon = d.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = d.substr(0, colon);
  std::string number = d.substr(colon + 1, d.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 5)
    return false;
  if (host.empty() || host == "unix") {
    std::string path = "/tmp/.X11-unix/X" + number;
    return connectUnix("@" + path) || connectUnix(path);
  }
  return connectTcp(host, kX11TcpPortBase + std::stoi(number));
}

}  // namespace

Environment Environment::current() {
  return {env("QT_QPA_PLATFORM"), env("WAYLAND_DISPLAY"), env("XDG_RUNTIME_DIR"), env("DISPLAY")};
}

std::string platforms(const Environment& e) {
  if (e.qpaPlatform) {
    const std::string& chosen = *e.qpaPlatform;
    // Platforms such as offscreen or vnc need no display server.
    if (chosen.starts_with("xcb")) return x11Reachable(e) ? chosen : "";
    if (chosen.starts_with("wayland")) return waylandReachable(e) ? chosen : "";
    return chosen;
  }
  std::string list;
  if (waylandReachable(e)) list = "wayland";
  if (x11Reachable(e)) list += list.empty() ? "xcb" : ";xcb";
  return list;
}

bool available(const Environment& e) {
  return !platforms(e).empty();
}

std::string platforms() {
  return platforms(Environment::current());
}

bool available() {
  return available(Environment::current());
}

}  // namespace vantorel::Display
