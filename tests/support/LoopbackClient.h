// A small HTTP client for tests: raw bytes over a loopback TCP connection, every wait bounded.
// Header-only, and over the usual length, so that every test binary of every layer takes it
// without a library of its own.
//
//   auto r = test::exchange(port, test::get("/v1/status", {{"Origin", "http://a.test"}}));
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(*r.header("content-type"), "application/json");
//
// For finer control keep a LoopbackClient: send() pieces, shutdownSend(), then readAll()
// (until the server closes) or readUntil(marker) (for event streams).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::test {

// A loopback port that nothing listened on a moment ago, for a program the test starts.
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One response as received. Interim "100 Continue" answers are kept apart.
struct Response {
  int status = 0;       // 0 when nothing parseable arrived
  std::string reason;   // "OK", "Bad Request", …
  Headers headers;      // in the order sent, names as sent
  std::string body;     // everything after the blank line
  std::string raw;      // every byte received, interim lines included
  int continues = 0;    // how many "HTTP/1.1 100 Continue" heads came first
  bool closed = false;  // the server closed the connection (not a timeout)

  // The first header of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
    }
    return nullptr;
  }
};

// Splits raw response bytes into status, headers and body; status stays 0 when the head is
// incomplete or not HTTP.
inline Response parseResponse(std::string raw) {
  Response r;
  std::string_view rest = raw;
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  while (rest.substr(0, kContinue.size()) == kContinue) {
    rest.remove_prefix(kContinue.size());
    ++r.continues;
  }
  auto end = rest.find("\r\n\r\n");
  if (end != std::string_view::npos && rest.substr(0, 9) == "HTTP/1.1 ") {
    std::string_view head = rest.substr(0, end);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() >= 12) {
      r.status = std::stoi(std::string(statusLine.substr(9, 3)));
      r.reason = std::string(statusLine.substr(13 <= statusLine.size() ? 13 : statusLine.size()));
    }
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      auto colon = line.find(": ");
      if (colon == std::string_view::npos) {
        r.headers.emplace_back(std::string(line), "");
      } else {
        r.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(line.substr(colon + 2)));
      }
    }
    r.body = std::string(rest.substr(end + 4));
  }
  r.raw = std::move(raw);
  return r;
}

class LoopbackClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port; throws std::runtime_error when that fails.
  explicit LoopbackClient(std::uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect: " + why);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends every byte; false when the server has reset or closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Half-closes: the server reads end-of-file.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server closes (or resets) the connection or the timeout passes; returns
  // everything received on this connection so far.
  Response readAll() {
    fill({}, Clock::now() + timeout_);
    Response r = parseResponse(received_);
    r.closed = closed_;
    return r;
  }

  // Reads until marker has arrived; returns everything received so far, or std::nullopt when
  // the connection ended or the timeout passed first.
  std::optional<std::string> readUntil(std::string_view marker) {
    fill(marker, Clock::now() + timeout_);
    if (received_.find(marker) == std::string::npos) return std::nullopt;
    return received_;
  }

  // Whether the server ends the connection within `within`; what arrives meanwhile is kept.
  bool closesWithin(std::chrono::milliseconds within) {
    fill({}, Clock::now() + within);
    return closed_;
  }

  // Closes the connection at once, as a page that goes away.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

  int fd() const { return fd_; }

 private:
  // Appends to received_ until the stream ends, marker (when given) has arrived, or the
  // deadline passes.
  void fill(std::string_view marker, Clock::time_point deadline) {
    char chunk[65536];
    while (!closed_) {
      if (!marker.empty() && received_.find(marker) != std::string::npos) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;  // end of stream or reset
        return;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string received_;
  bool closed_ = false;
};

// Sends the bytes, then reads the whole response until the server closes.
inline Response exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  LoopbackClient client(port, timeout);
  client.send(bytes);
  return client.readAll();
}

// The bytes of a request: the request line, "Host: 127.0.0.1" unless headers name a Host,
// the headers, Content-Length when there is a body, then the body.
inline std::string request(std::string_view method, std::string_view target,
                           const Headers& headers = {}, std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || strcasecmp(name.c_str(), "host") == 0;
  }
  if (!hasHost) out += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

inline std::string get(std::string_view target, const Headers& headers = {}) {
  return request("GET", target, headers);
}

// The five CORS header lines for origin, as every answer after the origin check carries them.
inline std::string corsHead(const std::string& origin) {
  return "Access-Control-Allow-Origin: " + origin +
         "\r\nVary: Origin\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\n"
         "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
         "Access-Control-Allow-Private-Network: true\r\n";
}

}  // namespace vantorel::test
