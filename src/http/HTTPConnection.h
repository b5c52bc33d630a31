// HTTPConnection: the one request and the one response of an accepted connection.
#pragma once

#include "http/HTTPError.h"
#include "http/Intake.h"
#include "http/Limits.h"
#include "http/Request.h"
#include "http/RequestHandler.h"
#include "http/RequestReader.h"
#include "http/Response.h"

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// One accepted TCP connection carrying exactly one request and one response.
// The response operations may be called from any thread; their bytes reach the peer in the
// order the calls were made.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // requestDeadline: how long the peer has to deliver its request (shorter only in tests).
  // intake: the budgets and the queue shared by every connection of the server (the listener
  // passes it on); none gives this one an intake of its own.
  HTTPConnection(asio::ip::tcp::socket socket, std::weak_ptr<RequestHandler> handler, Strand strand,
                 std::chrono::steady_clock::duration requestDeadline = kRequestDeadline,
                 std::shared_ptr<Intake> intake = nullptr);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  void start();

  // extraHeaders: further "Name: value\r\n" lines for the head.
  void sendJSON(int status, const std::string& body, const std::optional<std::string>& origin,
                bool drain, std::string_view extraHeaders = {});
  void sendError(const HTTPError& error, const std::optional<std::string>& origin, bool drain);
  // The answer to a preflight, allowing the request headers given.
  void sendNoContent(const std::string& origin, std::string_view allowHeaders = kAllowHeaders);
  void startSSE(const std::string& origin);
  void sendEvent(std::string_view event, std::string_view data);
  // Bytes of the event stream already framed by the caller ("data: …\n\n", several events).
  void sendStreamBytes(std::string bytes);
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
  // Makes room for the next read, unless the bytes held would pass the budget of arriving
  // requests: the request is then answered as it stands.
  void grow();
  void onDeadline();
  void onRead(const asio::error_code& error, std::size_t n);
  void parse();
  void askToAdmit();
  void onAdmitted(const RequestHandler::BodyAdmission& admission);
  void armDeadline(std::chrono::steady_clock::duration after);
  void joinWaiting();
  // The request stops waiting: handed on, refused or given up. Nothing more is parsed.
  void stopWaiting();
  // The oldest waiting connection makes room for a new one.
  void giveWay();
  void go(Request request, bool drain);
  void markClosed();
  void cancel();
  void send(std::string bytes, bool final, bool drain);  // from any thread
  void enqueue(std::string bytes, bool final, bool drain);
  void writeNext();
  void onWritten();

  // strand_ and handler are fixed after construction; everything else is touched on strand_ only,
  // so none of it needs a lock.
  asio::ip::tcp::socket socket_;
  Strand strand_;
  std::weak_ptr<RequestHandler> handler_;  // the server, held only weakly

  std::unique_ptr<char[]> buffer_;  // received bytes from offset 0, until dispatched
  std::size_t bufferSize_ = 0;
  std::size_t bufferCapacity_ = 0;
  RequestReader reader_;
  bool dispatched_ = false;
  bool closed_ = false;
  bool sentContinue_ = false;
  bool askedToAdmit_ = false;       // the handler was asked about a body over kMaxBody
  bool awaitingAdmission_ = false;  // and has not answered: nothing is read meanwhile
  std::shared_ptr<Intake> intake_;
  std::optional<std::list<std::weak_ptr<HTTPConnection>>::iterator> waitingAt_;  // in intake_
  std::shared_ptr<const void> arrivingShare_;  // of the buffer past its first size, until handed on
  std::shared_ptr<const void> bodyShare_;      // of an admitted large body, until handed on
  std::chrono::steady_clock::time_point bodyDueBy_;  // of an admitted large body
  std::chrono::steady_clock::time_point lastRead_;   // of an admitted large body's bytes
  std::function<void()> onDisconnect_;

  std::deque<Write> writes_;  // in issue order; the front ones are being written
  std::size_t inFlight_ = 0;  // writes handed to the socket and not yet completed
  bool ended_ = false;        // a final send has been queued; later sends are dropped
  bool streaming_ = false;    // a non-final send went out: Nagle's delay is off
  std::unique_ptr<asio::steady_timer> drainTimer_;
  asio::steady_timer deadline_;  // running until the request is handed on or the connection ends
  std::chrono::steady_clock::duration deadlineAfter_;
};

}  // namespace vantorel
