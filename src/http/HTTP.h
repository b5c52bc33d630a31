// HTTP transport: one request per connection, JSON responses, the event stream and JSON text.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

class VantorelServer;

// One parsed request. Plain value.
struct Request {
  std::string method;                          // capital letters only
  std::string path;                            // target without the query, not decoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;                            // exactly Content-Length bytes
  bool oversize = false;                       // declared body over kMaxBody; body left unread

  // The header's value, or nullptr when absent.
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Raised by request handlers; sent as {"error":{"code":…,"message":…}}.
struct HTTPError : std::exception {
  int status;
  std::string code;
  std::string message;

  HTTPError(int status, std::string code, std::string message)
      : status(status), code(std::move(code)), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Compact JSON text for the wire. Objects keep the members in the order given.
namespace J {
using Value = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, Value>>;

std::string value(const Value& v);
std::string object(const Pairs& pairs);
}  // namespace J

// The byte limits of a request.
inline constexpr std::size_t kMaxRead = 65536;
inline constexpr std::size_t kMaxHeaderBlock = 32768;
inline constexpr std::size_t kMaxBody = 262144;

std::string_view statusText(int status);
std::vector<std::pair<std::string, std::string>> corsHeaders(const std::string& origin);
std::string headBlock(int status, const std::vector<std::pair<std::string, std::string>>& headers);

// One accepted TCP connection carrying exactly one request and one response.
// The response operations may be called from any thread; their bytes reach the peer in the
// order the calls were made.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  HTTPConnection(asio::ip::tcp::socket conn, std::weak_ptr<VantorelServer> server, Strand q);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  void start();

  void sendJSON(int status, const std::string& body, const std::optional<std::string>& origin,
                bool drain);
  void sendError(const HTTPError& error, const std::optional<std::string>& origin, bool drain);
  void sendNoContent(const std::string& origin);
  void startSSE(const std::string& origin);
  void sendEvent(std::string_view event, std::string_view data);
  void finalSend(std::optional<std::string> bytes, bool drain);
  void setOnDisconnect(std::function<void()> callback);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
