// A VantorelServer whose four endpoints are replaced by one test function, for tests of the
// connection and the dispatcher. By default every routed request is answered 200 with its
// own description: {"endpoint":…,"method":…,"path":…,"headers":{…},"body":…,"oversize":…}.
#pragma once

#include "server/Server.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantorel::test {

class EchoServer : public VantorelServer {
 public:
  using Conn = std::shared_ptr<HTTPConnection>;
  // Called on a request task with the endpoint's name ("status", "pair", "unpair", "ask");
  // may throw like a real endpoint.
  using Endpoint = std::function<void(const std::string& name, const Request& req, Conn conn,
                                      const std::string& origin)>;

  static std::shared_ptr<EchoServer> create(Endpoint endpoint = echo) {
    auto server = std::make_shared<EchoServer>();
    server->endpoint = std::move(endpoint);
    return server;
  }

  static void echo(const std::string& name, const Request& req, Conn conn,
                   const std::string& origin) {
    conn->sendJSON(200,
                   J::object({{"endpoint", name},
                              {"method", req.method},
                              {"path", req.path},
                              {"headers", req.headers},
                              {"body", req.body},
                              {"oversize", req.oversize}}),
                   origin, false);
  }

  Endpoint endpoint;

 private:
  asio::awaitable<void> status(const Request& req, Conn conn, const std::string& origin) override {
    endpoint("status", req, std::move(conn), origin);
    co_return;
  }
  bool statusAtOnce(const Request&, const Conn&, const std::string&) override { return false; }
  asio::awaitable<void> pair(const Request& req, Conn conn, const std::string& origin) override {
    endpoint("pair", req, std::move(conn), origin);
    co_return;
  }
  asio::awaitable<void> unpair(const Request& req, Conn conn, const std::string& origin) override {
    endpoint("unpair", req, std::move(conn), origin);
    co_return;
  }
  asio::awaitable<void> ask(const Request& req, Conn conn, const std::string& origin) override {
    endpoint("ask", req, std::move(conn), origin);
    co_return;
  }
};

// The five CORS header lines for origin, as every answer after the origin check carries them.
inline std::string corsHead(const std::string& origin) {
  return "Access-Control-Allow-Origin: " + origin +
         "\r\nVary: Origin\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\n"
         "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
         "Access-Control-Allow-Private-Network: true\r\n";
}

// An EchoServer on a free port; start() again to stand in another endpoint.
class EchoServerTest : public ::testing::Test {
 protected:
  void start(EchoServer::Endpoint endpoint = EchoServer::echo,
             std::chrono::steady_clock::duration requestDeadline = kRequestDeadline) {
    server = EchoServer::create(std::move(endpoint));
    server->requestDeadline = requestDeadline;
    port = startOnFreePort(*server);
  }
  void SetUp() override { start(); }

  std::shared_ptr<EchoServer> server;
  std::uint16_t port = 0;
};

}  // namespace vantorel::test
