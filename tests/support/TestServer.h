// Starting a VantorelServer in a test: on a free port, waiting (bounded) until it listens.
//
//   Store store{Store::defaultDataDir()};      // outlives the pool's work
//   Executors executors;                       // outlives the server
//   auto server = VantorelServer::create(executors, store);
//   server->approve = …;                       // other hooks first
//   std::uint16_t port = test::startOnFreePort(*server);
//
// StatusLog records every status for tests of the listener itself; StandInServerTest serves
// every endpoint with a test function, for tests of the listener and the dispatcher.
#pragma once

#include "base/J.h"
#include "base/Runtime.h"
#include "server/VantorelServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// Lets test failures show a status by name.
inline void PrintTo(const ServerStatus& status, std::ostream* os) {
  *os << status.describe();
}

namespace test {

class StatusLog : public std::enable_shared_from_this<StatusLog> {
 public:
  static std::shared_ptr<StatusLog> create() { return std::make_shared<StatusLog>(); }

  // A hook for VantorelServer::onStatus that records into this log.
  VantorelServer::StatusHook hook() {
    return [self = shared_from_this()](const ServerStatus& status) {
      std::lock_guard lock(self->mutex_);
      self->statuses_.push_back(status);
      self->changed_.notify_all();
    };
  }

  // Waits until at least count statuses have arrived (or the timeout); returns all so far.
  std::vector<ServerStatus> waitFor(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerStatus> statuses_;
};

// Replaces onStatus with a recorder, starts the server on a free port and waits for
// `running`; returns the port. Throws std::runtime_error when it does not start.
inline std::uint16_t startOnFreePort(VantorelServer& server) {
  auto log = StatusLog::create();
  server.onStatus = log->hook();
  server.start(0);
  auto statuses = log->waitFor(2);
  if (statuses.size() < 2 || statuses[1] != ServerStatus::running()) {
    throw std::runtime_error("the test server did not start");
  }
  return server.localPort();
}

// An endpoint stand-in that answers 200 with the request's own description:
// {"endpoint":…,"method":…,"path":…,"headers":{…},"body":…,"oversize":…}.
inline void echoEndpoint(std::string_view name, const Request& req, VantorelServer::ConnPtr conn,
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

// A server whose endpoints are all answered by standIn.
inline std::shared_ptr<VantorelServer> standInServer(
    Executors& executors, Store& store, VantorelServer::EndpointStandIn standIn = echoEndpoint) {
  auto server = VantorelServer::create(executors, store);
  server->endpointStandIn = std::move(standIn);
  return server;
}

// A server on a free port whose endpoints are all stood in for; start() again to stand in
// another function.
class StandInServerTest : public ::testing::Test {
 protected:
  void start(VantorelServer::EndpointStandIn standIn = echoEndpoint) {
    server = standInServer(executors, store, std::move(standIn));
    port = startOnFreePort(*server);
  }
  void SetUp() override { start(); }

  Store store{Store::defaultDataDir()};
  Executors executors;
  std::shared_ptr<VantorelServer> server;
  std::uint16_t port = 0;
};

}  // namespace test
}  // namespace vantorel
