// A server on a free port, with the stand-in for Claude Code and one paired page: the fixture
// of the endpoint tests that run Claude Code.
#pragma once

#include "base/Runtime.h"
#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vantorel::test {

inline constexpr const char* kPairedOrigin = "http://app.test";

inline int activeRuns(const VantorelServer& server) {
  return server.runSlots().active();
}

class PairedServerTest : public ::testing::Test {
 protected:
  // Hooks a test installs before the server starts.
  virtual void installHooks(VantorelServer&) {}

  void SetUp() override {
    server = VantorelServer::create(executors, store, check);
    installHooks(*server);
    port = startOnFreePort(*server);
    token = test::storePairing(kPairedOrigin, "Demo App");
  }
  void TearDown() override {
    // Every run of this case ends before the next case, and before its stand-in's home goes.
    EXPECT_TRUE(test::eventually([&] { return activeRuns(*server) == 0; }));
  }

  test::FakeClaudeHome fake;  // first: HOME and VANTOREL_HOME must be set before anything else
  ClaudeCheck check{test::testPool()};
  Store store{Store::defaultDataDir()};
  Executors executors;
  std::shared_ptr<VantorelServer> server;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace vantorel::test
