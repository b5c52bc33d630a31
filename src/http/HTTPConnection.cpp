#include "http/HTTPConnection.h"

#include "base/J.h"
#include "http/EventFraming.h"
#include "http/Response.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace vantorel {
namespace {

constexpr auto kDrainDelay = std::chrono::milliseconds(3000);
// Room for a typical browser request in one read; grown when a request needs more.
constexpr std::size_t kFirstBuffer = 8192;

}  // namespace

HTTPConnection::HTTPConnection(asio::ip::tcp::socket socket, std::weak_ptr<RequestHandler> handler,
                               Strand strand, std::chrono::steady_clock::duration requestDeadline,
                               std::shared_ptr<Intake> intake)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      handler_(std::move(handler)),
      intake_(intake ? std::move(intake) : std::make_shared<Intake>()),
      deadline_(strand_),
      deadlineAfter_(requestDeadline) {}

HTTPConnection::~HTTPConnection() = default;

void HTTPConnection::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.non_blocking(true, ignored);  // for the direct writes of writeNext()
    self->armDeadline(self->deadlineAfter_);
    self->receive();
    self->joinWaiting();
  });
}

void HTTPConnection::joinWaiting() {
  auto& waiting = intake_->waiting;
  waitingAt_ = waiting.insert(waiting.end(), weak_from_this());
  while (waiting.size() > std::max<std::size_t>(intake_->maxWaiting, 1)) {
    if (auto oldest = waiting.front().lock()) {
      oldest->giveWay();  // leaves the queue
    } else {
      waiting.pop_front();  // gone without leaving: its strand stopped
    }
  }
}

void HTTPConnection::stopWaiting() {
  dispatched_ = true;
  deadline_.cancel();
  arrivingShare_.reset();
  if (waitingAt_) intake_->waiting.erase(*std::exchange(waitingAt_, std::nullopt));
}

void HTTPConnection::giveWay() {
  stopWaiting();
  sendError(HTTPError(503, "busy", "Too many connections are waiting. Try again shortly."),
            std::nullopt, false);
}

void HTTPConnection::armDeadline(std::chrono::steady_clock::duration after) {
  // The wait holds the connection until the request is handed on or the connection ends;
  // both cancel it. Setting it anew cancels the wait before.
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->onDeadline();
  });
}

void HTTPConnection::onDeadline() {
  if (dispatched_ || closed_) return;
  if (bodyShare_) {
    // An admitted large body has until its own deadline, for as long as it keeps arriving.
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::min(bodyDueBy_, lastRead_ + deadlineAfter_);
    if (now < due) {
      armDeadline(due - now);
      return;
    }
  }
  stopWaiting();  // later bytes are not parsed: the request is refused as it stands
  sendError(HTTPError(408, "request_timeout", "The request took too long to arrive."), std::nullopt,
            false);
}

void HTTPConnection::grow() {
  std::size_t capacity = std::max(kFirstBuffer, bufferCapacity_ * 2);
  // Once the header block is known, make room for the whole body at once.
  if (reader_.wanted() > bufferSize_) capacity = std::max(capacity, reader_.wanted());
  if (!bodyShare_ && capacity > kFirstBuffer) {
    // Nobody knows yet whether the sender is paired: past the first buffer, its bytes come out
    // of what all arriving requests may hold together.
    arrivingShare_.reset();
    arrivingShare_ = intake_->arriving->take(capacity - kFirstBuffer);
    if (!arrivingShare_) {
      stopWaiting();
      // Drained, so that a sender still writing its body reads the answer.
      sendError(
          HTTPError(503, "busy", "Too many requests are arriving at once. Try again shortly."),
          std::nullopt, true);
      return;
    }
  }
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (bufferSize_) std::memcpy(grown.get(), buffer_.get(), bufferSize_);
  buffer_ = std::move(grown);
  bufferCapacity_ = capacity;
}

void HTTPConnection::receive() {
  if (!buffer_ || (!dispatched_ && bufferSize_ == bufferCapacity_)) grow();
  char* into;
  std::size_t room;
  if (dispatched_) {
    // Bytes after the request are read only to be dropped: reuse the buffer from its start.
    into = buffer_.get();
    room = std::min(bufferCapacity_, kMaxRead);
  } else {
    into = buffer_.get() + bufferSize_;
    room = std::min(bufferCapacity_ - bufferSize_, kMaxRead);
  }
  socket_.async_read_some(
      asio::buffer(into, room),
      asio::bind_executor(
          strand_, [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
            self->onRead(error, n);
          }));
}

void HTTPConnection::onRead(const asio::error_code& error, std::size_t n) {
  const bool wasDispatched = dispatched_;
  if (n > 0 && !dispatched_) {
    bufferSize_ += n;
    if (bodyShare_) lastRead_ = std::chrono::steady_clock::now();
    parse();
  }
  if (!error) {
    if (dispatched_ && !wasDispatched) {
      // Read on only after the sends just queued: an answer given at once has then closed the
      // connection, and no read is started only to be cancelled.
      asio::post(strand_, [self = shared_from_this()] {
        if (!self->closed_) self->receive();
      });
    } else if (!closed_ && !awaitingAdmission_) {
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
  if (dispatched_) return;
  switch (reader_.parse({buffer_.get(), bufferSize_})) {
    case RequestReader::Outcome::needMore:
      return;
    case RequestReader::Outcome::needBody:
      if (!sentContinue_ && reader_.expectsContinue()) {
        sentContinue_ = true;
        enqueue(std::string(kContinueLine), false, false);
      }
      return;
    case RequestReader::Outcome::failed:
      stopWaiting();
      sendError(HTTPError(400, "bad_request", reader_.error()), std::nullopt, false);
      return;
    case RequestReader::Outcome::ready: {
      if (reader_.request().oversize && !askedToAdmit_ &&
          reader_.declaredLength() <= kMaxLargeBody) {
        askToAdmit();
        return;
      }
      stopWaiting();
      bool drain = reader_.request().oversize;
      reader_.request().bodyShare = std::move(bodyShare_);
      go(std::move(reader_.request()), drain);
      // Later reads are discarded; the request's buffer need not stay with the connection, which
      // may stream its answer for minutes.
      if (bufferCapacity_ > kFirstBuffer) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kFirstBuffer);
        bufferCapacity_ = kFirstBuffer;
      }
      bufferSize_ = 0;
      return;
    }
  }
}

void HTTPConnection::askToAdmit() {
  askedToAdmit_ = true;
  auto owner = handler_.lock();
  if (!owner) {
    cancel();
    return;
  }
  awaitingAdmission_ = true;
  owner->admitBody(
      reader_.request(), [self = shared_from_this()](RequestHandler::BodyAdmission admission) {
        asio::post(self->strand_,
                   [self, admission = std::move(admission)] { self->onAdmitted(admission); });
      });
}

void HTTPConnection::onAdmitted(const RequestHandler::BodyAdmission& admission) {
  awaitingAdmission_ = false;
  if (closed_ || dispatched_) return;  // the peer left, or the deadline answered meanwhile
  const std::size_t length = reader_.declaredLength();
  if (length <= std::min(admission.limit, kMaxLargeBody)) {
    bodyShare_ = intake_->largeBodies->take(length, admission.holder);
    if (bodyShare_) {
      arrivingShare_.reset();  // the body's share covers the buffer from here on
      reader_.allowBody();
      const auto now = std::chrono::steady_clock::now();
      bodyDueBy_ = now + kLargeBodyDeadline;
      lastRead_ = now;
      armDeadline(std::min(deadlineAfter_, kLargeBodyDeadline));
    } else {
      reader_.request().noRoom = true;  // the handler answers; the body stays unread
    }
  }
  parse();  // hands on a refused request at once, or reads the body on
  // Read on only after the sends just queued, as onRead does.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->closed_) self->receive();
  });
}

void HTTPConnection::go(Request request, bool drain) {
  auto owner = handler_.lock();
  if (!owner) {
    cancel();
    return;
  }
  owner->handle(std::move(request), shared_from_this(), drain);
}

void HTTPConnection::markClosed() {
  if (closed_) return;
  closed_ = true;
  deadline_.cancel();
  arrivingShare_.reset();
  if (waitingAt_) intake_->waiting.erase(*std::exchange(waitingAt_, std::nullopt));
  if (drainTimer_) drainTimer_->cancel();
  auto callback = std::move(onDisconnect_);
  onDisconnect_ = nullptr;
  if (callback) callback();
}

void HTTPConnection::cancel() {
  asio::error_code ignored;
  socket_.close(ignored);
  markClosed();
}

void HTTPConnection::sendJSON(int status, const std::string& body,
                              const std::optional<std::string>& origin, bool drain,
                              std::string_view extraHeaders) {
  std::string bytes;
  bytes.reserve(400 + extraHeaders.size() + body.size());
  appendStatusLine(bytes, status);
  if (origin) appendCors(bytes, *origin);
  appendHeader(bytes, "Content-Type", "application/json");
  appendHeader(bytes, "Content-Length", std::to_string(body.size()));
  appendHeader(bytes, "Connection", "close");
  bytes += extraHeaders;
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

void HTTPConnection::sendNoContent(const std::string& origin, std::string_view allowHeaders) {
  std::string bytes;
  bytes.reserve(400 + allowHeaders.size());
  appendStatusLine(bytes, 204);
  appendCors(bytes, origin, allowHeaders);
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
  send(sseEvent(event, data), false, false);
}

void HTTPConnection::sendStreamBytes(std::string bytes) {
  send(std::move(bytes), false, false);
}

void HTTPConnection::finalSend(std::optional<std::string> bytes, bool drain) {
  send(bytes ? std::move(*bytes) : std::string(), true, drain);
}

void HTTPConnection::setOnDisconnect(std::function<void()> callback) {
  asio::post(strand_, [self = shared_from_this(), callback = std::move(callback)]() mutable {
    if (self->closed_) {
      callback();
    } else {
      self->onDisconnect_ = std::move(callback);
    }
  });
}

void HTTPConnection::send(std::string bytes, bool final, bool drain) {
  // Always post, never dispatch: a send issued on strand_ must not overtake one posted before it,
  // and a caller's locks are never held while connection work runs.
  asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), final,
                       drain]() mutable { self->enqueue(std::move(bytes), final, drain); });
}

void HTTPConnection::enqueue(std::string bytes, bool final, bool drain) {
  if (ended_) return;  // nothing can follow the final send on the wire
  ended_ = final;
  if (!final && !streaming_) {
    // Event streams send small pieces that must not wait for the previous one's ack; a
    // single final answer has nothing to wait for, so it is spared the system call.
    streaming_ = true;
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  writes_.push_back({std::move(bytes), final, drain});
  writeNext();
}

void HTTPConnection::writeNext() {
  if (inFlight_ > 0 || writes_.empty()) return;
  if (writes_.size() == 1) {
    // Most sends are one small piece that the socket takes at once: writing it here spares a
    // trip through the queue. Whatever it does not take goes the asynchronous way.
    auto& w = writes_.front();
    asio::error_code error;
    std::size_t n = w.bytes.empty() ? 0 : socket_.write_some(asio::buffer(w.bytes), error);
    if (error != asio::error::would_block && (error || n == w.bytes.size())) {
      inFlight_ = 1;
      onWritten();  // a failed write is not reported; the read loop notices a dead peer
      return;
    }
    w.bytes.erase(0, n);
  }
  auto done = asio::bind_executor(
      strand_, [self = shared_from_this()](const asio::error_code&, std::size_t) {
        // A failed write is not reported; the read loop notices a dead peer.
        self->onWritten();
      });
  inFlight_ = writes_.size();
  if (inFlight_ == 1) {
    asio::async_write(socket_, asio::buffer(writes_.front().bytes), std::move(done));
    return;
  }
  // Hand everything queued (say, a burst of events) to the socket in one gathered write.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(writes_.size());
  for (const auto& w : writes_) buffers.push_back(asio::buffer(w.bytes));
  asio::async_write(socket_, buffers, std::move(done));
}

void HTTPConnection::onWritten() {
  bool final = false;
  bool drain = false;
  for (; inFlight_ > 0; --inFlight_) {
    final = writes_.front().final;
    drain = writes_.front().drain;
    writes_.pop_front();
  }
  if (!final) {
    writeNext();
    return;
  }
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (!drain) {
    cancel();
    return;
  }
  // Keep reading (and dropping) what the peer still sends, so that it can finish writing its
  // oversize body and then read the answer instead of meeting a reset.
  drainTimer_ = std::make_unique<asio::steady_timer>(strand_, kDrainDelay);
  drainTimer_->async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->cancel();
  });
}

}  // namespace vantorel
