#include "http/HTTP.h"

#include "server/Server.h"

#include <chrono>

namespace vantorel {
namespace {

constexpr auto kDrainDelay = std::chrono::milliseconds(3000);
// Room for a typical browser request in one read; grown when a request needs more.
constexpr std::size_t kFirstBuffer = 8192;

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += statusText(status);
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void appendCors(std::string& out, std::string_view origin) {
  appendHeader(out, "Access-Control-Allow-Origin", origin);
  appendHeader(out, "Vary", "Origin");
  appendHeader(out, "Access-Control-Allow-Headers", "Content-Type, Authorization");
  appendHeader(out, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  appendHeader(out, "Access-Control-Allow-Private-Network", "true");
}

}  // namespace

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::vector<std::pair<std::string, std::string>> corsHeaders(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
          {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
          {"Access-Control-Allow-Private-Network", "true"}};
}

std::string headBlock(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  appendStatusLine(out, status);
  for (const auto& [name, value] : headers) appendHeader(out, name, value);
  out += "\r\n";
  return out;
}

HTTPConnection::HTTPConnection(asio::ip::tcp::socket conn, std::weak_ptr<VantorelServer> server,
                               Strand q, std::chrono::steady_clock::duration requestDeadline)
    : conn(std::move(conn)),
      q(std::move(q)),
      server(std::move(server)),
      deadline(this->q),
      deadlineAfter(requestDeadline) {}

HTTPConnection::~HTTPConnection() = default;

void HTTPConnection::start() {
  asio::dispatch(q, [self = shared_from_this()] {
    asio::error_code ignored;
    self->conn.non_blocking(true, ignored);  // for the direct writes of writeNext()
    // The wait holds the connection until the request is handed on or the connection ends;
    // both cancel it.
    self->deadline.expires_after(self->deadlineAfter);
    self->deadline.async_wait([self](const asio::error_code& error) {
      if (!error) self->onDeadline();
    });
    self->receive();
  });
}

void HTTPConnection::onDeadline() {
  if (dispatched || closed) return;
  dispatched = true;  // later bytes are not parsed: the request is refused as it stands
  sendError(HTTPError(408, "request_timeout", "The request took too long to arrive."), std::nullopt,
            false);
}

void HTTPConnection::receive() {
  char* into;
  std::size_t room;
  if (dispatched) {
    // Bytes after the request are read only to be dropped: reuse the buffer from its start.
    into = buf.get();
    room = std::min(bufCapacity, kMaxRead);
  } else {
    if (bufSize == bufCapacity) {
      std::size_t capacity = std::max(kFirstBuffer, bufCapacity * 2);
      // Once the header block is known, make room for the whole body at once.
      if (reader.wanted() > bufSize) capacity = std::max(capacity, reader.wanted());
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (bufSize) std::memcpy(grown.get(), buf.get(), bufSize);
      buf = std::move(grown);
      bufCapacity = capacity;
    }
    into = buf.get() + bufSize;
    room = std::min(bufCapacity - bufSize, kMaxRead);
  }
  conn.async_read_some(asio::buffer(into, room),
                       asio::bind_executor(q, [self = shared_from_this()](
                                                  const asio::error_code& error, std::size_t n) {
                         self->onRead(error, n);
                       }));
}

void HTTPConnection::onRead(const asio::error_code& error, std::size_t n) {
  const bool wasDispatched = dispatched;
  if (n > 0 && !dispatched) {
    bufSize += n;
    parse();
  }
  if (!error) {
    if (dispatched && !wasDispatched) {
      // Read on only after the sends just queued: an answer given at once has then closed the
      // connection, and no read is started only to be cancelled.
      asio::post(q, [self = shared_from_this()] {
        if (!self->closed) self->receive();
      });
    } else if (!closed) {
      receive();
    }
  } else {
    // The peer finished sending or the read failed; either way this exchange is over, even
    // when the bytes just read completed a request that a handler is now answering.
    markClosed();
    cancel();
  }
}

void HTTPConnection::parse() {
  if (dispatched) return;
  switch (reader.parse({buf.get(), bufSize})) {
    case RequestReader::Outcome::needMore:
      return;
    case RequestReader::Outcome::needBody:
      if (!sentContinue && reader.expectsContinue()) {
        sentContinue = true;
        enqueue(std::string(kContinueLine), false, false);
      }
      return;
    case RequestReader::Outcome::failed:
      dispatched = true;
      deadline.cancel();
      sendError(HTTPError(400, "bad_request", reader.error()), std::nullopt, false);
      return;
    case RequestReader::Outcome::ready: {
      dispatched = true;
      deadline.cancel();
      bool drain = reader.request().oversize;
      go(std::move(reader.request()), drain);
      // Later reads are discarded; a large request's buffer need not stay with the connection.
      if (bufCapacity > kMaxRead) {
        buf = std::make_unique_for_overwrite<char[]>(kMaxRead);
        bufCapacity = kMaxRead;
      }
      bufSize = 0;
      return;
    }
  }
}

void HTTPConnection::go(Request request, bool drain) {
  auto owner = server.lock();
  if (!owner) {
    cancel();
    return;
  }
  owner->dispatch(std::move(request), shared_from_this(), drain);
}

void HTTPConnection::markClosed() {
  if (closed) return;
  closed = true;
  deadline.cancel();
  if (drainTimer) drainTimer->cancel();
  auto callback = std::move(onDisconnect);
  onDisconnect = nullptr;
  if (callback) callback();
}

void HTTPConnection::cancel() {
  asio::error_code ignored;
  conn.close(ignored);
  markClosed();
}

void HTTPConnection::sendJSON(int status, const std::string& body,
                              const std::optional<std::string>& origin, bool drain) {
  std::string bytes;
  bytes.reserve(400 + body.size());
  appendStatusLine(bytes, status);
  if (origin) appendCors(bytes, *origin);
  appendHeader(bytes, "Content-Type", "application/json");
  appendHeader(bytes, "Content-Length", std::to_string(body.size()));
  appendHeader(bytes, "Connection", "close");
  bytes += "\r\n";
  bytes += body;
  finalSend(std::move(bytes), drain);
}

void HTTPConnection::sendError(const HTTPError& error, const std::optional<std::string>& origin,
                               bool drain) {
  std::string body = "{\"error\":";
  body += J::object({{"code", error.code}, {"message", error.message}});
  body += '}';
  sendJSON(error.status, body, origin, drain);
}

void HTTPConnection::sendNoContent(const std::string& origin) {
  std::string bytes;
  bytes.reserve(400);
  appendStatusLine(bytes, 204);
  appendCors(bytes, origin);
  appendHeader(bytes, "Connection", "close");
  bytes += "\r\n";
  finalSend(std::move(bytes), false);
}

void HTTPConnection::startSSE(const std::string& origin) {
  std::string bytes;
  bytes.reserve(400);
  appendStatusLine(bytes, 200);
  appendCors(bytes, origin);
  appendHeader(bytes, "Content-Type", "text/event-stream");
  appendHeader(bytes, "Cache-Control", "no-cache");
  appendHeader(bytes, "Connection", "close");
  bytes += "\r\n";
  send(std::move(bytes), false, false);
}

void HTTPConnection::sendEvent(std::string_view event, std::string_view data) {
  std::string bytes;
  bytes.reserve(16 + event.size() + data.size());
  bytes += "event: ";
  bytes += event;
  bytes += "\ndata: ";
  bytes += data;
  bytes += "\n\n";
  send(std::move(bytes), false, false);
}

void HTTPConnection::finalSend(std::optional<std::string> bytes, bool drain) {
  send(bytes ? std::move(*bytes) : std::string(), true, drain);
}

void HTTPConnection::setOnDisconnect(std::function<void()> callback) {
  asio::post(q, [self = shared_from_this(), callback = std::move(callback)]() mutable {
    if (self->closed) {
      callback();
    } else {
      self->onDisconnect = std::move(callback);
    }
  });
}

void HTTPConnection::send(std::string bytes, bool final, bool drain) {
  // Always post, never dispatch: a send issued on q must not overtake one posted before it,
  // and a caller's locks are never held while connection work runs.
  asio::post(q, [self = shared_from_this(), bytes = std::move(bytes), final, drain]() mutable {
    self->enqueue(std::move(bytes), final, drain);
  });
}

void HTTPConnection::enqueue(std::string bytes, bool final, bool drain) {
  if (ended) return;  // nothing can follow the final send on the wire
  ended = final;
  if (!final && !streaming) {
    // Event streams send small pieces that must not wait for the previous one's ack; a
    // single final answer has nothing to wait for, so it is spared the system call.
    streaming = true;
    asio::error_code ignored;
    conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  writes.push_back({std::move(bytes), final, drain});
  writeNext();
}

void HTTPConnection::writeNext() {
  if (inFlight > 0 || writes.empty()) return;
  if (writes.size() == 1) {
    // Most sends are one small piece that the socket takes at once: writing it here spares a
    // trip through the queue. Whatever it does not take goes the asynchronous way.
    auto& w = writes.front();
    asio::error_code error;
    std::size_t n = w.bytes.empty() ? 0 : conn.write_some(asio::buffer(w.bytes), error);
    if (error != asio::error::would_block && (error || n == w.bytes.size())) {
      inFlight = 1;
      onWritten();  // a failed write is not reported; the read loop notices a dead peer
      return;
    }
    w.bytes.erase(0, n);
  }
  auto done =
      asio::bind_executor(q, [self = shared_from_this()](const asio::error_code&, std::size_t) {
        // A failed write is not reported; the read loop notices a dead peer.
        self->onWritten();
      });
  inFlight = writes.size();
  if (inFlight == 1) {
    asio::async_write(conn, asio::buffer(writes.front().bytes), std::move(done));
    return;
  }
  // Hand everything queued (say, a burst of events) to the socket in one gathered write.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(writes.size());
  for (const auto& w : writes) buffers.push_back(asio::buffer(w.bytes));
  asio::async_write(conn, buffers, std::move(done));
}

void HTTPConnection::onWritten() {
  bool final = false;
  bool drain = false;
  for (; inFlight > 0; --inFlight) {
    final = writes.front().final;
    drain = writes.front().drain;
    writes.pop_front();
  }
  if (!final) {
    writeNext();
    return;
  }
  asio::error_code ignored;
  conn.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (!drain) {
    cancel();
    return;
  }
  // Keep reading (and dropping) what the peer still sends, so that it can finish writing its
  // oversize body and then read the answer instead of meeting a reset.
  drainTimer = std::make_unique<asio::steady_timer>(q, kDrainDelay);
  drainTimer->async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->cancel();
  });
}

}  // namespace vantorel
