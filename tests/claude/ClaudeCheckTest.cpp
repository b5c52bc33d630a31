#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"

#include <gtest/gtest.h>

#include <future>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::FakeClaudeHome;
using test::testPool;

class ClaudeCheckTest : public ::testing::Test {
 protected:
  std::future<ClaudeState> checkLater(ClaudeCheck& check, bool force) {
    return asio::co_spawn(testPool(), check.check(force), asio::use_future);
  }
  std::size_t starts(const std::string& mode) { return fake_.calls(mode).size(); }

  FakeClaudeHome fake_;
};

TEST_F(ClaudeCheckTest, ComputesOnceThenServesTheCache) {
  ClaudeCheck check(testPool());
  const auto before = std::chrono::system_clock::now();
  const ClaudeState first = await(check.check(false));
  EXPECT_TRUE(first.installed);
  EXPECT_TRUE(first.loggedIn);
  EXPECT_EQ(first.path, fake_.claude());
  EXPECT_GE(first.at, before);
  EXPECT_EQ(starts("version"), 1u);
  EXPECT_EQ(starts("auth"), 1u);
  EXPECT_EQ(fake_.calls("auth")[0]["argv"], nlohmann::json::array({"auth", "status", "--json"}));

  // Signed out meanwhile: a fresh cache does not notice, a forced check does.
  fake_.scenario("auth", R"(out {"loggedIn": false})");
  const ClaudeState cached = await(check.check(false));
  EXPECT_EQ(cached.at, first.at);
  EXPECT_TRUE(cached.loggedIn);
  EXPECT_EQ(starts("version"), 1u);

  const ClaudeState forced = await(check.check(true));
  EXPECT_GT(forced.at, first.at);
  EXPECT_FALSE(forced.loggedIn);
  EXPECT_EQ(starts("version"), 2u);
}

TEST_F(ClaudeCheckTest, StaleCacheComputesAgain) {
  ClaudeCheck check(testPool(), {.fresh = Seconds(0.2)});
  const ClaudeState first = await(check.check(false));
  std::this_thread::sleep_for(300ms);
  const ClaudeState second = await(check.check(false));
  EXPECT_GT(second.at, first.at);
  EXPECT_EQ(starts("version"), 2u);
}

TEST_F(ClaudeCheckTest, ConcurrentChecksShareOneComputation) {
  fake_.scenario("version", "sleep 0.5\nout 2.1.0");
  ClaudeCheck check(testPool());
  std::vector<std::future<ClaudeState>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(checkLater(check, false));
  // A forced check while the computation runs joins it.
  ASSERT_TRUE(test::eventually([&] { return starts("version") == 1; }));
  waiting.push_back(checkLater(check, true));
  std::vector<ClaudeState> results;
  for (auto& w : waiting) results.push_back(w.get());
  for (const auto& r : results) {
    EXPECT_EQ(r.at, results[0].at);
    EXPECT_TRUE(r.loggedIn);
  }
  EXPECT_EQ(starts("version"), 1u);
  EXPECT_EQ(starts("auth"), 1u);
}

TEST(ClaudeCheckMissing, NoExecutableRunsNoProbe) {
  for (const char* p : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (::access(p, X_OK) == 0) GTEST_SKIP() << p << " is installed";
  }
  FakeClaudeHome fake(false);
  const ClaudeState state = await(ClaudeCheck(testPool()).check(false));
  EXPECT_FALSE(state.installed);
  EXPECT_FALSE(state.loggedIn);
  EXPECT_EQ(state.path, std::nullopt);
  EXPECT_TRUE(fake.calls().empty());
}

struct VersionCase {
  const char* name;
  std::string scenario;
};

class VersionProbeFails : public ClaudeCheckTest,
                          public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionProbeFails, LeavesPathAndSkipsSignIn) {
  fake_.scenario("version", GetParam().scenario);
  const ClaudeState state = await(ClaudeCheck(testPool(), {.probe = Seconds(0.3)}).check(false));
  EXPECT_FALSE(state.installed);
  EXPECT_FALSE(state.loggedIn);
  EXPECT_EQ(state.path, fake_.claude());
  EXPECT_EQ(starts("auth"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Failures, VersionProbeFails,
                         ::testing::Values(VersionCase{"nonZero", "out 2.1.0\nexit 1"},
                                           VersionCase{"tooSlow", "sleep 30"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct SignInCase {
  const char* name;
  std::string output;
  int exit;
  bool loggedIn;
};

class SignInProbe : public ClaudeCheckTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInProbe, LoggedInOnlyForTrueOrOne) {
  fake_.scenario("auth", "put " + GetParam().output + "\nexit " + std::to_string(GetParam().exit));
  const ClaudeState state = await(ClaudeCheck(testPool()).check(false));
  EXPECT_TRUE(state.installed);
  EXPECT_EQ(state.loggedIn, GetParam().loggedIn);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SignInProbe,
    ::testing::Values(SignInCase{"trueDespiteExitStatus", R"({"loggedIn": true})", 1, true},
                      SignInCase{"one", R"({"loggedIn": 1})", 0, true},
                      SignInCase{"false", R"({"loggedIn": false})", 0, false},
                      SignInCase{"zero", R"({"loggedIn": 0})", 0, false},
                      SignInCase{"two", R"({"loggedIn": 2})", 0, false},
                      SignInCase{"string", R"({"loggedIn": "true"})", 0, false},
                      SignInCase{"missing", R"({"authMethod": "none"})", 0, false},
                      SignInCase{"array", R"([{"loggedIn": true}])", 0, false},
                      SignInCase{"notJSON", "Logged in as someone", 0, false},
                      SignInCase{"trailingText", R"({"loggedIn": true} ok)", 0, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vantorel
