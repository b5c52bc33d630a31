// A loopback listener whose connections hand their requests to one test function: the fixture
// of the connection tests, with no server behind it. The function runs on a small pool, as
// the server's endpoints do, so it may block without holding up the network thread.
//
//   start([](const Request& req, ConnectionServerTest::Conn conn, bool drain) { … });
//   auto r = test::exchange(port, test::get("/", …));
#pragma once

#include "base/J.h"
#include "http/HTTPConnection.h"
#include "http/Limits.h"
#include "http/Listener.h"
#include "http/RequestHandler.h"

#include <gtest/gtest.h>
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantorel::test {

class ConnectionServerTest : public ::testing::Test {
 public:
  using Conn = std::shared_ptr<HTTPConnection>;
  using Function = std::function<void(const Request& req, Conn conn, bool drain)>;

  // The request's Origin header, if it has one.
  static std::optional<std::string> originOf(const Request& req) {
    const std::string* origin = req.header("origin");
    return origin ? std::optional<std::string>(*origin) : std::nullopt;
  }

  // Answers 200 with the request's own description:
  // {"method":…,"path":…,"headers":{…},"body":…,"oversize":…}.
  static void echo(const Request& req, Conn conn, bool) {
    conn->sendJSON(200,
                   J::object({{"method", req.method},
                              {"path", req.path},
                              {"headers", req.headers},
                              {"body", req.body},
                              {"oversize", req.oversize}}),
                   originOf(req), false);
  }

 protected:
  // Listens on a free port, every request going to function; again to replace it. intake: the
  // budgets its connections share (none: those of Limits.h).
  void start(Function function = echo,
             std::chrono::steady_clock::duration requestDeadline = kRequestDeadline,
             std::shared_ptr<Intake> intake = nullptr) {
    stopListening();
    handler = std::make_shared<Handler>(std::move(function), pool.get_executor());
    std::promise<std::uint16_t> opened;
    asio::dispatch(strand, [&] {
      listener = std::make_shared<Listener>(strand, handler, requestDeadline, intake);
      if (listener->open(0)) {
        opened.set_value(0);
        return;
      }
      listener->accept();
      opened.set_value(listener->port());
    });
    port = opened.get_future().get();
    if (port == 0) throw std::runtime_error("the test listener did not start");
  }

  void SetUp() override { start(); }
  void TearDown() override {
    stopListening();
    pool.join();
    work.reset();
    network.stop();
    thread.join();
  }

  std::uint16_t port = 0;

 private:
  struct Handler : RequestHandler {
    Handler(Function answer, asio::thread_pool::executor_type on)
        : function(std::move(answer)), pool(on) {}
    void handle(Request req, Conn conn, bool drain) override {
      asio::post(pool, [function = function, req = std::move(req), conn = std::move(conn), drain] {
        function(req, conn, drain);
      });
    }
    Function function;
    asio::thread_pool::executor_type pool;
  };

  void stopListening() {
    if (auto previous = std::move(listener)) {
      std::promise<void> closed;
      asio::dispatch(strand, [&] {
        previous->close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
  }

  asio::io_context network{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{network.get_executor()};
  std::thread thread{[this] { network.run(); }};
  HTTPConnection::Strand strand{asio::make_strand(network.get_executor())};
  asio::thread_pool pool{4};
  std::shared_ptr<Handler> handler;
  std::shared_ptr<Listener> listener;
};

}  // namespace vantorel::test
