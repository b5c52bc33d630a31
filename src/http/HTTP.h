// HTTP transport: one request per connection, JSON responses, the event stream and JSON text.
#pragma once

#include "base/J.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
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

// The byte limits of a request.
inline constexpr std::size_t kMaxRead = 65536;
inline constexpr std::size_t kMaxHeaderBlock = 32768;
inline constexpr std::size_t kMaxBody = 262144;

// The request reader, free of sockets so that benchmarks and the fuzz target reach it. It
// reads one request out of the bytes received so far. Call parse() again with the same bytes
// plus whatever arrived since: the answer is that of a fresh parse of all of them from offset
// 0, but the header block is searched and parsed only once.
class RequestReader {
 public:
  enum class Outcome {
    needMore,  // no complete header block yet
    needBody,  // header block read; the body is still incomplete
    ready,     // request() holds the request (oversize ones without a body)
    failed,    // error() holds the message of the 400 bad_request answer
  };

  Outcome parse(std::string_view received);

  Request& request() { return request_; }
  const char* error() const { return error_; }
  // The request asked for "100 Continue" before sending its body.
  bool expectsContinue() const { return expectsContinue_; }
  // How many bytes the complete request takes (header block, blank line and body); known
  // once the header block has been read.
  std::size_t wanted() const { return bodyStart_ + length_; }

 private:
  Outcome fail(const char* message);
  const char* parseHead(std::string_view block);

  Request request_;
  const char* error_ = nullptr;
  std::size_t searched_ = 0;  // bytes already searched for the blank line
  std::size_t bodyStart_ = 0;
  std::size_t length_ = 0;
  bool headRead_ = false;
  bool expectsContinue_ = false;
};

// How long a connection may take, from its acceptance, to deliver a complete request (header
// block and body); past it the agent answers 408 request_timeout and closes. Idle and
// half-sent connections would otherwise hold a descriptor for as long as their peer likes.
inline constexpr std::chrono::steady_clock::duration kRequestDeadline = std::chrono::seconds(10);

// The interim answer to a request that expects 100-continue.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view statusText(int status);
std::vector<std::pair<std::string, std::string>> corsHeaders(const std::string& origin);
std::string headBlock(int status, const std::vector<std::pair<std::string, std::string>>& headers);

// One accepted TCP connection carrying exactly one request and one response.
// The response operations may be called from any thread; their bytes reach the peer in the
// order the calls were made.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // requestDeadline: how long the peer has to deliver its request (shorter only in tests).
  HTTPConnection(asio::ip::tcp::socket conn, std::weak_ptr<VantorelServer> server, Strand q,
                 std::chrono::steady_clock::duration requestDeadline = kRequestDeadline);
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
  // The last send: writes the bytes, ends the sending direction, then closes the connection
  // once they are with the kernel, or 3 s later with drain (the peer's unread body is
  // swallowed meanwhile).
  void finalSend(std::optional<std::string> bytes, bool drain);
  // Runs the callback once when the connection ends; at once (on the network queue) when it
  // already has. A later call replaces an earlier callback that has not run.
  void setOnDisconnect(std::function<void()> callback);

 private:
  struct Write {
    std::string bytes;
    bool final;
    bool drain;
  };

  void receive();
  void onDeadline();
  void onRead(const asio::error_code& error, std::size_t n);
  void parse();
  void go(Request request, bool drain);
  void markClosed();
  void cancel();
  void send(std::string bytes, bool final, bool drain);  // from any thread
  void enqueue(std::string bytes, bool final, bool drain);
  void writeNext();
  void onWritten();

  // q and server are fixed after construction; everything else is touched on q only, so
  // none of it needs a lock.
  asio::ip::tcp::socket conn;
  Strand q;
  std::weak_ptr<VantorelServer> server;

  std::unique_ptr<char[]> buf;  // received bytes from offset 0, until dispatched
  std::size_t bufSize = 0;
  std::size_t bufCapacity = 0;
  RequestReader reader;
  bool dispatched = false;
  bool closed = false;
  bool sentContinue = false;
  std::function<void()> onDisconnect;

  std::deque<Write> writes;  // in issue order; the front ones are being written
  std::size_t inFlight = 0;  // writes handed to the socket and not yet completed
  bool ended = false;        // a final send has been queued; later sends are dropped
  bool streaming = false;    // a non-final send went out: Nagle's delay is off
  std::unique_ptr<asio::steady_timer> drainTimer;
  asio::steady_timer deadline;  // running until the request is handed on or the connection ends
  std::chrono::steady_clock::duration deadlineAfter;
};

}  // namespace vantorel
