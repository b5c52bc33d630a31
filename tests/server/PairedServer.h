// A server on a free port, with the stand-in for Claude Code and one paired page: the fixture
// of the endpoint tests that run Claude Code.
#pragma once

#include "claude/Claude.h"
#include "claude/FakeClaude.h"
#include "server/Server.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace vantorel::test {

inline constexpr const char* kPairedOrigin = "http://app.test";

inline int activeRuns() {
  std::lock_guard guard(Runs::l());
  return Runs::active();
}

class PairedServerTest : public ::testing::Test {
 protected:
  // Hooks a test installs before the server starts.
  virtual void installHooks(VantorelServer&) {}

  void SetUp() override {
    server = VantorelServer::create(check);
    installHooks(*server);
    port = startOnFreePort(*server);
    token = testing::storePairing(kPairedOrigin, "Demo App");
  }
  void TearDown() override {
    // Runs are counted process-wide: let every run of this case end before the next.
    EXPECT_TRUE(testing::eventually([] { return activeRuns() == 0; }));
  }

  testing::FakeClaudeHome fake;  // first: HOME and VANTOREL_HOME must be set before anything else
  ClaudeCheck check;
  std::shared_ptr<VantorelServer> server;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace vantorel::test
