// The listener and its statuses, the configured port, and the small server types. The
// listener tests stand in for the endpoints: they are about connections, not answers.
#include "base/Runtime.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::StatusLog;

const test::Headers kPage = {{"Origin", "http://page.test"}};

TEST(Listener, StartsThenRunsOnAFreePort) {
  Store store(Store::defaultDataDir());
  Executors executors;
  auto server = test::standInServer(executors, store);
  auto log = StatusLog::create();
  server->onStatus = log->hook();
  server->start(0);
  auto statuses = log->waitFor(2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], ServerStatus::starting());
  EXPECT_EQ(statuses[1], ServerStatus::running());
  ASSERT_NE(server->localPort(), 0);
  EXPECT_EQ(test::exchange(server->localPort(), test::get("/v1/status", kPage)).status, 200);
}

// A server started on a port that a plain listening socket holds, as another program would,
// with quick retries and its status reports logged.
struct PortHeldElsewhere {
  PortHeldElsewhere() {
    server->portRetryInterval = 20ms;
    server->onStatus = log->hook();
    server->start(port);
  }

  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::acceptor> other = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  std::uint16_t port = other->local_endpoint().port();
  Store store{Store::defaultDataDir()};
  Executors executors;
  std::shared_ptr<VantorelServer> server = test::standInServer(executors, store);
  std::shared_ptr<StatusLog> log = StatusLog::create();
};

TEST(Listener, PortHeldByAnotherProgramIsRetriedUntilItFrees) {
  PortHeldElsewhere held;
  auto statuses = held.log->waitFor(2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], ServerStatus::starting());
  EXPECT_EQ(statuses[1], ServerStatus::portInUse(held.port));

  // Several retries fail meanwhile; none of them reports again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held.log->waitFor(2).size(), 2u);
  held.other.reset();
  statuses = held.log->waitFor(3);
  ASSERT_EQ(statuses.size(), 3u) << "the listener came up without being asked";
  EXPECT_EQ(statuses[2], ServerStatus::running());
  EXPECT_EQ(held.server->localPort(), held.port);
  EXPECT_EQ(test::exchange(held.port, test::get("/v1/status", kPage)).status, 200);
}

// Try Again while a retry is pending starts afresh: one report per start, and the old retry
// does not reopen the listener behind it.
TEST(Listener, StartWhileRetryingReportsOnce) {
  PortHeldElsewhere held;
  ASSERT_EQ(held.log->waitFor(2).size(), 2u);
  held.server->start(held.port);
  auto statuses = held.log->waitFor(4);
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[2], ServerStatus::starting());
  EXPECT_EQ(statuses[3], ServerStatus::portInUse(held.port));
  held.other.reset();
  statuses = held.log->waitFor(5);
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses[4], ServerStatus::running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held.log->waitFor(5).size(), 5u) << "one retry chain only";
}

// The listener sets SO_REUSEADDR so that connections it closed (now in TIME_WAIT) do not
// block a restart, yet a second live instance must still be refused.
TEST(Listener, RestartsAtOnceAfterServingButASecondInstanceIsRefused) {
  Store store(Store::defaultDataDir());
  Executors executors;
  auto server = test::standInServer(executors, store);
  std::uint16_t port = test::startOnFreePort(*server);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(test::exchange(port, test::get("/v1/status", kPage)).status, 200);
  }

  auto second = VantorelServer::create(executors, store);
  auto secondLog = StatusLog::create();
  second->onStatus = secondLog->hook();
  second->start(port);
  EXPECT_EQ(secondLog->waitFor(2).back(), ServerStatus::portInUse(port));

  auto log = StatusLog::create();
  server->onStatus = log->hook();
  server->start(port);
  auto statuses = log->waitFor(2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], ServerStatus::running());
  EXPECT_EQ(server->localPort(), port);
  EXPECT_EQ(test::exchange(port, test::get("/v1/status", kPage)).status, 200);
}

TEST(Listener, BindFailureOtherThanInUseIsFailed) {
  // Ports below 1024 need privileges; as root this case has nothing to show.
  if (geteuid() == 0) GTEST_SKIP() << "root may bind any port";
  Store store(Store::defaultDataDir());
  Executors executors;
  auto server = VantorelServer::create(executors, store);
  auto log = StatusLog::create();
  server->onStatus = log->hook();
  server->start(1);
  EXPECT_EQ(log->waitFor(2).back(),
            ServerStatus::failed("Vantorel couldn't start: Permission denied"));
}

// Running out of descriptors fails accept() (EMFILE) while connections queue up; the
// listener pauses and takes them once descriptors are free again.
TEST(Listener, SurvivesRunningOutOfDescriptors) {
  Store store(Store::defaultDataDir());
  Executors executors;
  auto server = test::standInServer(executors, store);
  std::uint16_t port = test::startOnFreePort(*server);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Take every descriptor left, then give one back for the client's socket: the server's
  // accept finds none.
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  std::unique_ptr<test::LoopbackClient> client;
  try {
    client = std::make_unique<test::LoopbackClient>(port);
    client->send(test::get("/v1/status", kPage));
    std::this_thread::sleep_for(300ms);  // several failed accepts and pauses
  } catch (...) {
  }
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->readAll().status, 200);
  EXPECT_EQ(test::exchange(port, test::get("/v1/status", kPage)).status, 200);
}

// ----- Configured port -----

class ConfiguredPort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantorel-port-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "vantorel");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    unsetenv("VANTOREL_PORT");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void prefer(const std::string& value) {
    std::ofstream(dir_ / "vantorel" / "settings.ini") << "[General]\nport=" << value << "\n";
  }

  std::filesystem::path dir_;
};

TEST_F(ConfiguredPort, EnvironmentThenPreferenceThenDefault) {
  EXPECT_EQ(VantorelServer::configuredPort(), 47821);
  prefer("9000");
  EXPECT_EQ(VantorelServer::configuredPort(), 9000);

  struct Case {
    const char* env;
    std::uint16_t port;
  } cases[] = {{"8080", 8080},
               {"+8080", 8080},
               {"65535", 65535},
               {"00042", 42},
               {"0", 9000},
               {"-0", 9000},
               {"65536", 9000},
               {"80x", 9000},
               {"", 9000},
               {"-1", 9000},
               {"+", 9000},
               {" 80", 9000},
               {"99999999999999999999", 9000}};
  for (const auto& c : cases) {
    setenv("VANTOREL_PORT", c.env, 1);
    EXPECT_EQ(VantorelServer::configuredPort(), c.port) << '"' << c.env << '"';
  }
}

TEST_F(ConfiguredPort, PreferenceOutsideThePortRangeIsIgnored) {
  for (std::string value : {"0", "-5", "65536", "abc", "80 80"}) {
    prefer(value);
    EXPECT_EQ(VantorelServer::configuredPort(), 47821) << value;
  }
}

// ----- Small types -----

TEST(ServerStatus, Describe) {
  EXPECT_EQ(ServerStatus::starting().describe(), "starting");
  EXPECT_EQ(ServerStatus::running().describe(), "running");
  EXPECT_EQ(ServerStatus::portInUse(47821).describe(), "portInUse(47821)");
  EXPECT_EQ(ServerStatus::failed("Vantorel couldn't start: Bad \"x\"").describe(),
            R"(failed("Vantorel couldn't start: Bad \"x\""))");
}

TEST(ApprovalReply, FirstAnswerWinsAndSilenceRefuses) {
  std::vector<bool> answers;
  {
    ApprovalReply reply([&](bool allowed) { answers.push_back(allowed); });
    ApprovalReply copy = reply;
    copy(true);
    reply(false);
  }
  EXPECT_EQ(answers, std::vector<bool>{true});

  answers.clear();
  {
    ApprovalReply reply([&](bool allowed) { answers.push_back(allowed); });
    ApprovalReply copy = reply;
  }
  EXPECT_EQ(answers, std::vector<bool>{false});
}

// The requester's withdrawal ends the question without an answer, then tells whoever
// registered, and holds the question only weakly: a reply dropped by everyone still refuses.
TEST(ApprovalReply, WithdrawalEndsTheQuestionWithoutAnAnswer) {
  std::vector<bool> answers;
  int told = 0;
  {
    ApprovalReply reply([&](bool allowed) { answers.push_back(allowed); });
    reply.onWithdrawn([&] { ++told; });
    auto withdraw = reply.withdrawal();
    EXPECT_TRUE(withdraw());
    EXPECT_FALSE(withdraw()) << "once";
    EXPECT_FALSE(reply.withdrawn()) << "not yet announced";
    EXPECT_EQ(told, 0);
    withdraw.announce();
    withdraw.announce();
    EXPECT_TRUE(reply.withdrawn());
    EXPECT_EQ(told, 1);
    reply(true);
    reply.onWithdrawn([&] { told += 10; });  // registered late: runs at once
    EXPECT_EQ(told, 11);
  }
  EXPECT_TRUE(answers.empty()) << "neither the late answer nor the last copy's refusal";

  {
    ApprovalReply reply([&](bool allowed) { answers.push_back(allowed); });
    reply.onWithdrawn([&] { ++told; });
    auto withdraw = reply.withdrawal();
    reply(true);
    EXPECT_FALSE(withdraw()) << "answered first";
    EXPECT_FALSE(reply.withdrawn());
  }
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(told, 11);

  answers.clear();
  ApprovalReply::Withdrawal withdraw;
  {
    ApprovalReply reply([&](bool allowed) { answers.push_back(allowed); });
    withdraw = reply.withdrawal();
  }
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_FALSE(withdraw());
}

}  // namespace
}  // namespace vantorel
