// Many requests at once: a flood of pairing requests while the user is being asked, and a
// storm of asks abandoned at random moments. Afterwards nothing may be left behind: no child,
// no zombie, no descriptor, no run slot.
#include "base/Runtime.h"
#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::FakeClaudeHome;
using test::readFile;

constexpr const char* kOrigin = test::kPairedOrigin;
const std::string kBusy =
    R"({"error":{"code":"busy","message":"Another pairing request is waiting for approval."}})";

using test::activeRuns;

// Whether pid is a guard that a layer without a parent-death signal gives each child (see
// platform/posix/Child.cpp): it belongs to its child and goes with it.
bool isGuard(const std::string& pid) {
  return readFile("/proc/" + pid + "/cmdline").find("vantorel-guard") != std::string::npos;
}

// The processes whose parent is this one, zombies included, guards left out.
std::vector<long> children() {
  std::vector<long> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(it->path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": the state, then the parent's id.
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && !isGuard(name)) out.push_back(std::stol(name));
  }
  return out;
}

// The children beside the warm Claude Code that waits for the next ask (its pipes are open too).
std::vector<long> runChildren(VantorelServer& server) {
  const auto spares = server.spares()->waiting();
  std::vector<long> out;
  for (long pid : children()) {
    if (std::find(spares.begin(), spares.end(), pid) == spares.end()) out.push_back(pid);
  }
  return out;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The count once the agent has closed what it was still closing: unchanged over 50 ms.
std::size_t settledDescriptors() {
  std::size_t last = openDescriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = openDescriptors();
    if (now == last) break;
    last = now;
  }
  return last;
}

// Plays a user who has not answered yet: every question is held until the test answers it.
struct HeldQuestions {
  std::mutex m;
  std::vector<std::string> origins;
  std::deque<ApprovalReply> replies;

  std::size_t count() {
    std::lock_guard guard(m);
    return origins.size();
  }
  void answer(bool allowed) {
    std::optional<ApprovalReply> reply;
    {
      std::lock_guard guard(m);
      if (replies.empty()) return;
      reply.emplace(std::move(replies.front()));
      replies.pop_front();
    }
    (*reply)(allowed);
  }
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = VantorelServer::create(executors_, store_, check_);
    server_->approve = [held = held_](const std::string&, const std::string& origin,
                                      ApprovalReply reply) {
      std::lock_guard guard(held->m);
      held->origins.push_back(origin);
      held->replies.push_back(std::move(reply));
    };
    port_ = test::startOnFreePort(*server_);
  }
  void TearDown() override {
    held_->answer(false);
    EXPECT_TRUE(eventually([&] { return activeRuns(*server_) == 0; }));
  }

  std::string ask(const std::string& token) const {
    return test::request("POST", "/v1/ask",
                         {{"Origin", kOrigin},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + token}},
                         R"({"prompt":"hi"})");
  }

  FakeClaudeHome fake_;  // first: HOME and VANTOREL_HOME must be set before anything else
  ClaudeCheck check_{test::testPool()};
  Store store_{Store::defaultDataDir()};
  Executors executors_;
  std::shared_ptr<HeldQuestions> held_ = std::make_shared<HeldQuestions>();
  std::shared_ptr<VantorelServer> server_;
  std::uint16_t port_ = 0;
};

class PairingFlood : public LoadTest, public ::testing::WithParamInterface<bool> {};

// 100 pairing requests sent within a second while the user has not answered: the user sees
// one question; every other request is refused with 409 without waiting for that answer.
TEST_P(PairingFlood, OneQuestionTheRestBusyAtOnce) {
  const bool manyOrigins = GetParam();
  constexpr int kRequests = 100;
  auto originOf = [&](int i) {
    return manyOrigins ? "http://site" + std::to_string(i) + ".test" : std::string(kOrigin);
  };
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  const auto started = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<test::LoopbackClient>(port_));
    clients.back()->send(test::request(
        "POST", "/v1/pair", {{"Origin", originOf(i)}, {"Content-Type", "application/json"}},
        R"({"appName":"Flood"})"));
  }
  const auto sent = Clock::now();
  EXPECT_LT(sent - started, 1s) << "the flood took longer than a second to send";

  // Collect the refusals: every connection but the one being asked about closes promptly.
  std::vector<bool> answered(kRequests, false);
  int refused = 0;
  const auto deadline = Clock::now() + 20s;
  while (refused < kRequests - 1 && Clock::now() < deadline) {
    for (int i = 0; i < kRequests; ++i) {
      if (answered[i] || !clients[i]->closesWithin(20ms)) continue;
      answered[i] = true;
      auto r = clients[i]->readAll();
      EXPECT_EQ(r.status, 409) << originOf(i);
      EXPECT_EQ(r.body, kBusy);
      ++refused;
    }
  }
  const auto allRefused = Clock::now();
  EXPECT_EQ(refused, kRequests - 1);
  ASSERT_EQ(held_->count(), 1u);
  std::cout << "[ figures ] " << kRequests << " pairing requests sent in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sent - started).count()
            << " ms; " << refused << " refused with 409 within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(allRefused - started).count()
            << " ms of the first\n";

  // The one left waiting is the one asked about; allowing it pairs that origin.
  int waiting = -1;
  for (int i = 0; i < kRequests; ++i)
    if (!answered[i]) waiting = i;
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(held_->origins[0], originOf(waiting));
  held_->answer(true);
  auto r = clients[waiting]->readAll();
  EXPECT_EQ(r.status, 200);
  auto token = nlohmann::json::parse(r.body, nullptr, false)["token"];
  ASSERT_TRUE(token.is_string());
  EXPECT_TRUE(test::currentStore().findPaired(originOf(waiting), token.get<std::string>()));
  EXPECT_EQ(test::currentStore().list().size(), 1u);

  // The slot is free again: the next request is asked about.
  test::LoopbackClient next(port_);
  next.send(
      test::request("POST", "/v1/pair", {{"Origin", "http://next.test"}}, R"({"appName":"Next"})"));
  EXPECT_TRUE(eventually([&] { return held_->count() == 2; }));
  held_->answer(false);
  EXPECT_EQ(next.readAll().status, 403);
}

INSTANTIATE_TEST_SUITE_P(Load, PairingFlood, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "ManyOrigins" : "OneOrigin"; });

// Asks abandoned at random moments: half-sent, while Claude Code is being checked, while
// it starts, while it streams. The storm is bounded in count and time; the full-size one
// is tests/server/disconnect-storm.py. About one storm in four once left a run that was never
// stopped: a spurious exit report blocked a worker in a wait that held the child's lock.
TEST_F(LoadTest, DisconnectStormLeavesNothingBehind) {
  const std::string token = test::storePairing(kOrigin, "Demo App");
  fake_.scenario("run", "delta a\nsleep 30");
  // One complete run first, so that lazily made descriptors (the pool's, the check's, the warm
  // spare's) exist before the count is taken.
  {
    test::LoopbackClient warm(port_);
    warm.send(ask(token));
    ASSERT_TRUE(warm.readUntil("event: delta"));
  }
  ASSERT_TRUE(eventually([&] { return activeRuns(*server_) == 0; }));
  auto settled = [&] {
    return runChildren(*server_).empty() && server_->spares()->waiting().size() == 1;
  };
  ASSERT_TRUE(eventually(settled, 15s));
  const std::size_t baseline = settledDescriptors();

  constexpr int kAsks = 200;
  const auto deadline = Clock::now() + 15s;
  std::mt19937 random(20261216);
  const std::string request = ask(token);
  int done = 0, streamed = 0;
  for (; done < kAsks && Clock::now() < deadline; ++done) {
    test::LoopbackClient client(port_, 2s);
    switch (random() % 4) {
      case 0:  // leaves halfway through the request
        client.send(std::string_view(request).substr(0, random() % request.size()));
        break;
      case 1:  // leaves at once
        client.send(request);
        break;
      case 2:  // leaves after a random moment
        client.send(request);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        break;
      case 3:  // leaves mid-stream when it gets that far
        client.send(request);
        if (client.readUntil("event: delta")) ++streamed;
        break;
    }
  }
  std::cout << "[ figures ] " << done << " asks abandoned, " << streamed << " of them mid-stream\n";
  EXPECT_GE(done, 40);

  EXPECT_TRUE(eventually([&] { return activeRuns(*server_) == 0; }, 15s))
      << activeRuns(*server_) << " runs still counted; " << fake_.calls("run").size()
      << " runs started, " << fake_.sigterms() << " SIGTERMs, " << children().size() << " children";
  EXPECT_TRUE(eventually(settled, 20s)) << runChildren(*server_).size() << " children left";
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }, 10s))
      << openDescriptors() << " descriptors open, " << baseline << " before";

  // Both run slots are free: two asks run side by side.
  test::LoopbackClient first(port_), second(port_);
  first.send(request);
  second.send(request);
  EXPECT_TRUE(first.readUntil("event: delta"));
  EXPECT_TRUE(second.readUntil("event: delta"));
}

// Two sites: one keeps both run slots busy, asking again the moment an answer ends; the other
// is turned away and asks again after the Retry-After it is given. The second gets a run
// within a few seconds, once a slot frees; before, it was turned away for as long as the
// first went on.
TEST_F(LoadTest, ASiteThatWaitsAsToldGetsTheNextSlot) {
  const std::string greedyToken = test::storePairing(kOrigin, "Demo App");
  const std::string other = "http://other.test";
  const std::string otherToken = test::storePairing(other, "Other App");
  fake_.scenario("run", "delta a\nsleep 1\nresult a");
  auto askFrom = [](const std::string& origin, const std::string& token) {
    return test::request("POST", "/v1/ask",
                         {{"Origin", origin},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + token}},
                         R"({"prompt":"hi"})");
  };
  std::atomic<bool> stop{false};
  std::atomic<int> greedyRuns{0};
  auto greedy = [&] {
    while (!stop) {
      auto r = test::exchange(port_, askFrom(kOrigin, greedyToken), 20s);
      if (r.status == 200) {
        ++greedyRuns;
      } else {
        std::this_thread::sleep_for(20ms);  // turned away: at once again, short of spinning
      }
    }
  };
  std::thread first(greedy), second(greedy);
  ASSERT_TRUE(eventually([&] { return activeRuns(*server_) == 2; }));

  const auto began = Clock::now();
  std::optional<Clock::duration> servedAfter;
  std::string retryAfter;
  int refusals = 0;
  while (Clock::now() - began < 20s) {
    auto r = test::exchange(port_, askFrom(other, otherToken), 20s);
    if (r.status == 200) {
      servedAfter = Clock::now() - began;
      EXPECT_NE(r.body.find("event: done"), std::string::npos) << r.body;
      break;
    }
    ++refusals;
    if (r.status != 429 || !r.header("retry-after")) {
      ADD_FAILURE() << "not a 429 with Retry-After: " << r.raw;
      break;
    }
    retryAfter = *r.header("retry-after");
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retryAfter)));
  }
  stop = true;
  first.join();
  second.join();
  ASSERT_TRUE(servedAfter) << "turned away " << refusals << " times while the other site ran "
                           << greedyRuns << " answers";
  EXPECT_EQ(retryAfter, std::to_string(RunSlots::kRetryAfter.count()));
  const auto seconds = std::chrono::duration<double>(*servedAfter).count();
  std::cout << "[ figures ] the waiting site ran after " << seconds << " s and " << refusals
            << " refusals; the other site ran " << greedyRuns << " answers meanwhile\n";
  EXPECT_LT(*servedAfter, 10s);
}

// Connections that send nothing, or half a header block, hold a descriptor each but no
// thread: a real request is served meanwhile, and each one's descriptor is given back when
// its peer leaves.
TEST_F(LoadTest, IdleConnectionsDoNotHoldUpARealRequest) {
  // One request first, so that the event loop's lazily made descriptors exist before the count.
  EXPECT_EQ(test::exchange(port_, test::get("/v1/status", {{"Origin", kOrigin}})).status, 200);
  const std::size_t baseline = settledDescriptors();
  constexpr int kIdle = 400;
  std::vector<std::unique_ptr<test::LoopbackClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<test::LoopbackClient>(port_));
    if (i % 2) idle.back()->send("POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: h");
  }
  // Each idle connection is two descriptors here: the test's end and the agent's.
  EXPECT_TRUE(eventually([&] { return openDescriptors() >= baseline + 2 * kIdle; }));

  const auto started = Clock::now();
  auto r = test::exchange(port_, test::get("/v1/status", {{"Origin", kOrigin}}));
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.status, 200);
  std::cout << "[ figures ] with " << kIdle << " idle connections a status request took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  for (const auto& client : idle) EXPECT_FALSE(client->closesWithin(0ms));
  idle.clear();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }))
      << openDescriptors() << " descriptors open, " << baseline << " before";
}

}  // namespace
}  // namespace vantorel
