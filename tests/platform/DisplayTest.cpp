#include "platform/TempDir.h"
#include "platform/linux/DisplayEnvironment.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vantorel {
namespace {

// A listening socket that a probe can connect to; '@' names the abstract namespace.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0;
  }
  Listener() {  // TCP on 127.0.0.1, a free port
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

using Env = Display::Environment;

TEST(Display, PlatformsWithoutDisplayServerNeedNoProbe) {
  EXPECT_TRUE(Display::available(Env{"offscreen", {}, {}, {}}));
  EXPECT_FALSE(Display::available(Env{"xcb", {}, {}, ":59999"}));
  EXPECT_FALSE(Display::available(Env{}));
}

TEST(Display, FindsAListeningWaylandSocket) {
  test::TempDir runtime;
  EXPECT_FALSE(Display::available(Env{{}, "wayland-9", runtime.path().string(), {}}));
  Listener wayland(runtime / "wayland-9");
  ASSERT_TRUE(wayland.ok());
  EXPECT_TRUE(Display::available(Env{{}, "wayland-9", runtime.path().string(), {}}));
  EXPECT_TRUE(Display::available(Env{{}, runtime / "wayland-9", {}, {}}));
  EXPECT_FALSE(Display::available(Env{{}, "wayland-9", {}, {}})) << "no runtime directory";
  EXPECT_FALSE(Display::available(Env{"xcb", "wayland-9", runtime.path().string(), {}}));
}

TEST(Display, FindsAnXServerByItsDisplayName) {
  Listener local("@/tmp/.X11-unix/X58123");
  ASSERT_TRUE(local.ok());
  Listener tcp;
  ASSERT_TRUE(tcp.ok());
  ASSERT_GT(tcp.port(), 6000);
  std::string tcpNumber = std::to_string(tcp.port() - 6000);

  struct Case {
    std::string display;
    bool reachable;
  } cases[] = {
      {":58123", true},
      {":58123.0", true},
      {"unix:58123", true},
      {"127.0.0.1:" + tcpNumber + ".0", true},
      {":58124", false},
      {"garbage", false},
      {":", false},
      {":x", false},
      {"127.0.0.1:" + std::to_string(tcp.port() - 5999), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Display::available(Env{{}, {}, {}, c.display}), c.reachable) << c.display;
}

TEST(Display, PlatformsListTheReachableServersWaylandFirst) {
  test::TempDir runtime;
  Listener wayland(runtime / "wayland-7");
  Listener x11("@/tmp/.X11-unix/X58125");
  ASSERT_TRUE(wayland.ok() && x11.ok());
  const std::string dir = runtime.path().string();

  struct Case {
    Env env;
    std::string platforms;
  } cases[] = {
      {Env{{}, "wayland-7", dir, ":58125"}, "wayland;xcb"},
      {Env{{}, "wayland-7", dir, {}}, "wayland"},
      {Env{{}, {}, dir, ":58125"}, "xcb"},
      {Env{{}, "wayland-8", dir, ":58125"}, "xcb"},  // a stale WAYLAND_DISPLAY
      {Env{{}, "wayland-7", dir, ":58126"}, "wayland"},
      {Env{{}, "wayland-8", dir, ":58126"}, ""},
      {Env{"xcb", "wayland-7", dir, ":58125"}, "xcb"},
      {Env{"wayland", "wayland-7", dir, ":58125"}, "wayland"},
      {Env{"xcb", "wayland-7", dir, {}}, ""},
      {Env{"offscreen", {}, {}, {}}, "offscreen"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Display::platforms(c.env), c.platforms)
        << c.env.qpaPlatform.value_or("-") << " " << c.env.waylandDisplay.value_or("-") << " "
        << c.env.x11Display.value_or("-");
}

}  // namespace
}  // namespace vantorel
