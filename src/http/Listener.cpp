#include "http/Listener.h"

namespace vantorel {
namespace {

// How long the listener waits after a transient accept failure (out of descriptors or
// memory) before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(HTTPConnection::Strand strand, std::weak_ptr<RequestHandler> handler,
                   std::chrono::steady_clock::duration requestDeadline,
                   std::shared_ptr<Intake> intake)
    : acceptor_(strand),
      pause_(strand),
      strand_(strand),
      handler_(std::move(handler)),
      requestDeadline_(requestDeadline),
      intake_(intake ? std::move(intake) : std::make_shared<Intake>()) {}

asio::error_code Listener::open(std::uint16_t port) {
  asio::error_code error;
  acceptor_.open(asio::ip::tcp::v4(), error);
  if (error) return error;
  // Without it a restart right after serving fails for a minute: the agent closes its
  // connections first, so they linger in TIME_WAIT on this port. A live listener still
  // holds the port exclusively on Linux.
  acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind({asio::ip::address_v4::loopback(), port}, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) close();
  return error;
}

std::uint16_t Listener::port() const {
  asio::error_code error;
  auto endpoint = acceptor_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

void Listener::close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

void Listener::accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (!self->acceptor_.is_open()) return;  // closed by a restart or the handler's end
        if (error) {
          // Out of descriptors or memory, or a connection reset before it was taken: none of
          // these ends the listener. Wait a little so that closing connections can free room.
          self->pause_.expires_after(kAcceptPause);
          self->pause_.async_wait([self](const asio::error_code& waited) {
            if (!waited) self->accept();
          });
          return;
        }
        if (self->handler_.expired()) {
          self->close();
          return;
        }
        std::make_shared<HTTPConnection>(std::move(socket), self->handler_, self->strand_,
                                         self->requestDeadline_, self->intake_)
            ->start();
        self->accept();
      });
}

}  // namespace vantorel
