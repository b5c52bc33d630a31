// The limits on pairing questions over loopback: how many a minute, for every site and for
// each, which ones count, and how far a refusal reaches.
#include "server/PairingServer.h"
#include "store/StorePairing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;
using namespace test;

// A refusal covers the refused origin's registrable domain; loopback, localhost and address
// origins stay on their own.
TEST_F(PairingTest, RefusalCoversTheRegistrableDomain) {
  start(Approver::Mode::refuse);
  const std::string refusedNow = "The user denied the request.";
  const std::string refusedBefore = "This app was denied during this Vantorel run.";
  expectError(pair("https://a.example.com", {{"appName", "A"}}), 403, "denied", refusedNow);
  for (const char* sameSite :
       {"https://b.example.com", "http://example.com:8080", "wss://x.y.example.com"}) {
    SCOPED_TRACE(sameSite);
    expectError(pair(sameSite, {{"appName", "B"}}), 403, "denied", refusedBefore);
  }
  EXPECT_EQ(approver_->questions(), 1u) << "none of them was asked";
  expectError(pair("https://example.org", {{"appName", "C"}}), 403, "denied", refusedNow);

  elapsed_ = elapsed_.load() + PairingGate::kQuestionWindow;  // a fresh question allowance
  for (const auto& [refused, neighbour] : std::vector<std::pair<std::string, std::string>>{
           {"http://a.localhost:3000", "http://b.localhost:3000"},
           {"http://127.0.0.1:3000", "http://127.0.0.1:3001"}}) {
    SCOPED_TRACE(refused);
    expectError(pair(refused, {{"appName", "D"}}), 403, "denied", refusedNow);
    expectError(pair(neighbour, {{"appName", "D"}}), 403, "denied", refusedNow);
  }
  EXPECT_EQ(approver_->questions(), 6u);
}

// No more than kMaxQuestions questions in any window of kQuestionWindow, whoever asks.
TEST_F(PairingTest, QuestionsPerMinuteAreLimited) {
  start(Approver::Mode::allow);
  static_assert(PairingGate::kMaxQuestions == 5);
  using std::chrono::seconds;
  auto pairAt = [&](seconds at, int i) {
    elapsed_ = at;
    return pair("https://site" + std::to_string(i) + ".example", {{"appName", "Site"}});
  };
  EXPECT_EQ(pairAt(0s, 1).status, 200);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(pairAt(30s, i).status, 200);
  const std::string tooMany = "Too many pairing requests. Try again later.";
  expectError(pairAt(30s, 6), 409, "busy", tooMany);
  expectError(pairAt(59s, 6), 409, "busy", tooMany);
  EXPECT_EQ(approver_->questions(), 5u);
  EXPECT_EQ(pairAt(60s, 6).status, 200) << "the first question has left the window";
  expectError(pairAt(89s, 7), 409, "busy", tooMany);
  EXPECT_EQ(pairAt(90s, 7).status, 200);
  EXPECT_EQ(approver_->questions(), 7u);
  EXPECT_EQ(test::currentStore().list().size(), 7u);
}

// Opens a pairing request from origin, waits until it is asked, and closes it: withdrawn.
void withdrawn(std::uint16_t port, Approver& approver, const std::string& origin, int nth) {
  {
    test::LoopbackClient client(port);
    client.send(pairRequest(origin, {{"appName", "Gone"}}));
    approver.waitForQuestions(static_cast<std::size_t>(nth));
  }
  EXPECT_EQ(approver.waitForWithdrawals(nth), nth);
}

// A page that opens and closes pairing requests withdraws questions that were never put in
// front of the user: they take no share of the questions. Those put do.
TEST_F(PairingTest, QuestionsWithdrawnBeforeTheyWereShownDoNotCount) {
  start(Approver::Mode::hold);
  for (int i = 1; i <= 5; ++i) {
    withdrawn(port_, *approver_, "https://s" + std::to_string(i) + ".example", i);
  }
  {
    test::LoopbackClient asked(port_);
    asked.send(pairRequest(kOther, {{"appName", "Other"}}));
    EXPECT_EQ(approver_->waitForQuestions(6).size(), 6u) << "asked, not turned away as busy";
  }

  start(Approver::Mode::show);
  for (int i = 1; i <= 5; ++i) {
    withdrawn(port_, *approver_, "https://t" + std::to_string(i) + ".example", i);
  }
  expectError(pair(kOther, {{"appName", "Other"}}), 409, "busy",
              "Too many pairing requests. Try again later.");
}

// No site, by registrable domain (or origin where a refusal stays with the origin), takes more
// than two of the five questions a minute.
TEST_F(PairingTest, NoSiteTakesMoreThanTwoQuestionsAMinute) {
  start(Approver::Mode::allow);
  static_assert(PairingGate::kMaxQuestionsPerSite == 2);
  const std::string tooMany = "Too many pairing requests. Try again later.";
  EXPECT_EQ(pair("https://a.example.com", {{"appName", "A"}}).status, 200);
  EXPECT_EQ(pair("https://b.example.com", {{"appName", "B"}}).status, 200);
  expectError(pair("https://example.com", {{"appName", "C"}}), 409, "busy", tooMany);
  EXPECT_EQ(pair("http://127.0.0.1:3000", {{"appName", "D"}}).status, 200);
  EXPECT_EQ(pair("http://127.0.0.1:3000", {{"appName", "D"}}).status, 200);
  expectError(pair("http://127.0.0.1:3000", {{"appName", "D"}}), 409, "busy", tooMany);
  EXPECT_EQ(pair("http://127.0.0.1:3001", {{"appName", "E"}}).status, 200);
  EXPECT_EQ(approver_->questions(), 5u);
  elapsed_ = PairingGate::kQuestionWindow;
  EXPECT_EQ(pair("https://example.com", {{"appName", "C"}}).status, 200);
}

}  // namespace
}  // namespace vantorel
