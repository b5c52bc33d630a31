// The loopback listener: accepts connections and hands each, with the request handler, to a
// new HTTPConnection on the listener's strand.
#pragma once

#include "http/HTTPConnection.h"
#include "http/RequestHandler.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vantorel {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Every accepted connection shares strand with the listener and holds handler weakly; once
  // the handler is gone the listener closes. requestDeadline: see HTTPConnection.
  // intake: shared by every connection; none gives them one of the limits in Limits.h.
  Listener(HTTPConnection::Strand strand, std::weak_ptr<RequestHandler> handler,
           std::chrono::steady_clock::duration requestDeadline,
           std::shared_ptr<Intake> intake = nullptr);

  // On the strand: binds 127.0.0.1:port (0 picks a free one) and listens; the error when that
  // fails, the listener then being closed.
  asio::error_code open(std::uint16_t port);
  // The port bound by open(); 0 when it failed.
  std::uint16_t port() const;
  // On the strand: accepts until close().
  void accept();
  // On the strand.
  void close();

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  HTTPConnection::Strand strand_;
  std::weak_ptr<RequestHandler> handler_;
  std::chrono::steady_clock::duration requestDeadline_;
  std::shared_ptr<Intake> intake_;
};

}  // namespace vantorel
