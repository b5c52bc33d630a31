// POST and DELETE /v1/pair over loopback, with a stand-in for the user's answer.
#include "claude/FakeClaude.h"
#include "server/PairingServer.h"
#include "store/StorePairing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using namespace test;

TEST_F(PairingTest, AllowedPairingHandsOutTheTokenOnceAndStoresItsDigest) {
  start(Approver::Mode::allow);
  ::testing::internal::CaptureStderr();
  Answer a = pair(kPage, {{"appName", "  Notes  "}, {"extra", 1}});
  std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.body.size(), 1u);
  std::string token = a.body.at("token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(approver_->waitForQuestions(1),
            (std::vector<std::pair<std::string, std::string>>{{"Notes", kPage}}));
  EXPECT_NE(log.find("Paired Notes (http://page.test)\n"), std::string::npos) << log;
  EXPECT_EQ(changes_->count(), 1);
  auto entry = test::currentStore().findPaired(kPage, token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->appName, "Notes");

  // The slot is free again, and a new pairing of the same origin replaces the old one.
  Answer again = pair(kPage, {{"appName", "Notes"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(test::currentStore().findPaired(kPage, token));
  EXPECT_TRUE(test::currentStore().findPaired(kPage, again.body.at("token").get<std::string>()));
  EXPECT_EQ(changes_->count(), 2);
}

struct Refusal {
  const char* name;
  std::optional<Approver::Mode> mode;  // nullopt: no approve hook
  std::optional<bool> laterAnswer;     // for hold: the answer given later from this thread
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class RefusedPairing : public PairingTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPairing, DeniesTheOriginForTheRestOfTheRun) {
  start(GetParam().mode);
  Answer first;
  if (GetParam().mode == Approver::Mode::hold) {
    test::LoopbackClient client(port_);
    client.send(pairRequest(kPage, {{"appName", "Notes"}}));
    approver_->waitForQuestions(1);
    approver_->answer(GetParam().laterAnswer);
    auto r = client.readAll();
    first = {r.status, json::parse(r.body, nullptr, false)};
  } else {
    first = pair(kPage, {{"appName", "Notes"}});
  }
  expectError(first, 403, "denied", "The user denied the request.");

  std::size_t asked = approver_ ? approver_->questions() : 0;
  expectError(pair(kPage, {{"appName", "Notes"}}), 403, "denied",
              "This app was denied during this Vantorel run.");
  if (approver_) {
    EXPECT_EQ(approver_->questions(), asked);  // not asked again
  }

  // Nothing was stored, and the slot is free for other origins.
  EXPECT_TRUE(test::currentStore().list().empty());
  EXPECT_EQ(changes_->count(), 0);
  if (approver_) {
    test::LoopbackClient other(port_);
    other.send(pairRequest(kOther, {{"appName", "Other"}}));
    EXPECT_EQ(approver_->waitForQuestions(asked + 1).size(), asked + 1);
    if (GetParam().mode == Approver::Mode::hold) approver_->answer(false);
    EXPECT_EQ(other.readAll().status, 403);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedPairing,
    ::testing::Values(Refusal{"NoHook", std::nullopt, std::nullopt},
                      Refusal{"RefusedAtOnce", Approver::Mode::refuse, std::nullopt},
                      Refusal{"RefusedLaterFromAnotherThread", Approver::Mode::hold, false},
                      Refusal{"ReplyDroppedAtOnce", Approver::Mode::drop, std::nullopt},
                      Refusal{"ReplyDroppedLater", Approver::Mode::hold, std::nullopt},
                      Refusal{"HookThrows", Approver::Mode::fail, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PairingTest, OneApprovalAtATimeWhileOtherRequestsGoOn) {
  start(Approver::Mode::hold);
  test::LoopbackClient waiting(port_);
  waiting.send(pairRequest(kPage, {{"appName", "Notes"}}));
  approver_->waitForQuestions(1);

  const std::string busy = "Another pairing request is waiting for approval.";
  expectError(pair(kOther, {{"appName", "Other"}}), 409, "busy", busy);
  expectError(pair(kPage, {{"appName", "Notes"}}), 409, "busy", busy);
  // Requests that need no approval are answered meanwhile.
  expectError(send(unpairRequest(kPage, std::string(64, 'a'))), 401, "unauthorized", "Not paired.");
  expectError(pair(kOther, {{"appName", ""}}), 400, "bad_request",
              "appName must be 1-60 characters.");
  EXPECT_EQ(approver_->questions(), 1u);

  approver_->answer(true);
  auto r = waiting.readAll();
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string token = json::parse(r.body).at("token");
  EXPECT_TRUE(test::currentStore().findPaired(kPage, token));

  // Answered: the next request is asked again.
  test::LoopbackClient next(port_);
  next.send(pairRequest(kOther, {{"appName", "Other"}}));
  EXPECT_EQ(approver_->waitForQuestions(2).size(), 2u);
  approver_->answer(false);
  EXPECT_EQ(next.readAll().status, 403);
}

// A page that leaves while its question is open takes the question back: nothing is stored,
// even if the user still allows it, the origin is not counted as refused, and the slot is free.
TEST_F(PairingTest, PageGoneWithdrawsItsQuestion) {
  start(Approver::Mode::hold);
  {
    test::LoopbackClient client(port_);
    client.send(pairRequest(kPage, {{"appName", "Notes"}}));
    approver_->waitForQuestions(1);
  }
  EXPECT_EQ(approver_->waitForWithdrawals(1), 1);
  approver_->answer(true);  // too late: the reply no longer answers anything

  test::LoopbackClient again(port_);
  again.send(pairRequest(kPage, {{"appName", "Notes"}}));
  EXPECT_EQ(approver_->waitForQuestions(2).size(), 2u) << "asked again: not busy, not denied";
  approver_->answer(true);
  auto r = again.readAll();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(changes_->count(), 1);
  EXPECT_EQ(test::sitesOf(test::currentStore().list()), (test::Sites{{kPage, "Notes"}}));
  EXPECT_TRUE(
      test::currentStore().findPaired(kPage, json::parse(r.body).at("token").get<std::string>()));
}

TEST_F(PairingTest, StoreFailureIsAnInternalErrorAndFreesTheSlot) {
  setenv("VANTOREL_HOME", "/proc/self/no-such-home", 1);  // no directory can be made there
  start(Approver::Mode::allow);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i)  // the second is asked again, not turned away as busy
    expectError(pair(kPage, {{"appName", "Notes"}}), 500, "internal_error", "Internal error.");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Paired"), std::string::npos) << log;
  EXPECT_EQ(approver_->questions(), 2u);
  EXPECT_EQ(changes_->count(), 0);
}

// A directory where the rewrite's temporary file must go stops the write even for root.
TEST_F(PairingTest, UnpairThatCannotBeWrittenIsAnInternalErrorAndTheTokenStillWorks) {
  start(Approver::Mode::allow);
  const std::string token = test::storePairing(kPage, "Notes");
  std::filesystem::create_directories(home_.file() + "." + std::to_string(::getpid()) +
                                      ".tmp/occupied");
  expectError(send(unpairRequest(kPage, token)), 500, "internal_error", "Internal error.");
  EXPECT_TRUE(test::currentStore().findPaired(kPage, token));
  EXPECT_EQ(changes_->count(), 0);
}

struct Name {
  const char* name;
  json appName;      // null: the member is left out
  std::string kept;  // empty: refused with 400
};

void PrintTo(const Name& n, std::ostream* os) {
  *os << n.name;
}

class NameCleaning : public PairingTest, public ::testing::WithParamInterface<Name> {};

TEST_P(NameCleaning, KeepsOneToSixtyUTF16Units) {
  start(Approver::Mode::allow);
  json body = json::object();
  if (!GetParam().appName.is_null()) body["appName"] = GetParam().appName;
  Answer a = pair(kPage, body);
  if (GetParam().kept.empty()) {
    expectError(a, 400, "bad_request", "appName must be 1-60 characters.");
    EXPECT_EQ(approver_->questions(), 0u);
    // The slot was never taken.
    EXPECT_EQ(pair(kPage, {{"appName", "Fine"}}).status, 200);
  } else {
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(approver_->waitForQuestions(1).at(0).first, GetParam().kept);
    EXPECT_EQ(test::sitesOf(test::currentStore().list()), (test::Sites{{kPage, GetParam().kept}}));
  }
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

const std::string k60(60, 'n');
const std::string kEmoji = "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 units

INSTANTIATE_TEST_SUITE_P(
    Names, NameCleaning,
    ::testing::Values(
        Name{"Sixty", k60, k60}, Name{"SixtyOne", k60 + "n", ""},
        Name{"SixtyWithSpacesAround", "  " + k60 + " \t", k60},
        Name{"EmojiCountsTwoToSixty", std::string(58, 'n') + kEmoji, std::string(58, 'n') + kEmoji},
        Name{"EmojiCountsTwoPastSixty", std::string(59, 'n') + kEmoji, ""},
        Name{"SixtyNonASCII", repeat("\xc3\xa9", 60), repeat("\xc3\xa9", 60)},
        Name{"LineFeedInsideRemoved", "Line\nFeed", "LineFeed"},
        Name{"ControlsRemoved", std::string("A\x01\x1f\x7f", 4) + "\xc2\x85\xc2\x9f" + "B", "AB"},
        Name{"NulRemoved", std::string("A\0B", 3), "AB"},
        Name{"ControlsOnly", "\t\n\x7f\xc2\x9f", ""}, Name{"SpacesOnly", "   ", ""},
        // White space by the Unicode property: U+00A0, U+3000, U+2028 and U+0085 (a control).
        Name{"UnicodeWhiteSpaceTrimmed", "\xc2\xa0\xe3\x80\x80Notes\xe2\x80\xa8\xc2\x85", "Notes"},
        Name{"NoBreakSpaceInsideKept",
             "A\xc2\xa0"
             "B",
             "A\xc2\xa0"
             "B"},
        // Format characters and line and paragraph separators go wherever they are.
        Name{"ZeroWidthSpaceRemoved", "\u200BNo\u200Btes", "Notes"},
        Name{"DirectionOverridesRemoved", "\u202EsetoN\u2066x\u2067y\u2068z\u2069", "setoNxyz"},
        Name{"SeparatorsInsideRemoved", "A\u2028B\u2029C", "ABC"},
        Name{"ZeroWidthSpaceOnly", "\u200B", ""},
        Name{"InvisibleOnly", " \u200B\u202E\u2029\uFEFF ", ""},
        Name{"InvisibleNotCounted", "\u200B" + k60 + "\u200D", k60}, Name{"Empty", "", ""},
        Name{"Missing", nullptr, ""}, Name{"Number", 42, ""}, Name{"Boolean", true, ""},
        Name{"Array", json::array({"Notes"}), ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PairingTest, UnpairNeedsTheTokenOfThatOrigin) {
  start(Approver::Mode::allow);
  std::string token = pair(kPage, {{"appName", "Notes"}}).body.at("token");
  std::string otherToken = pair(kOther, {{"appName", "Other"}}).body.at("token");
  ASSERT_EQ(changes_->count(), 2);

  for (const auto& wrong : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(64, '0'), otherToken, token + "x"}) {
    expectError(send(unpairRequest(kPage, wrong)), 401, "unauthorized", "Not paired.");
  }
  EXPECT_EQ(changes_->count(), 2);
  EXPECT_TRUE(test::currentStore().findPaired(kPage, token));
  EXPECT_TRUE(test::currentStore().findPaired(kOther, otherToken));

  Answer ok = send(unpairRequest(kPage, token));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, json({{"ok", true}}));
  EXPECT_EQ(changes_->count(), 3);
  EXPECT_FALSE(test::currentStore().findPaired(kPage, token));
  EXPECT_TRUE(test::currentStore().findPaired(kOther, otherToken));
  expectError(send(unpairRequest(kPage, token)), 401, "unauthorized", "Not paired.");
}

TEST_F(PairingTest, StatusNoLongerCountsAnUnpairedToken) {
  test::FakeClaudeHome fake;  // a quick status check; its own data directory
  start(Approver::Mode::allow);
  std::string token = pair(kPage, {{"appName", "Notes"}}).body.at("token");
  auto paired = [&] {
    Answer a =
        send(test::get("/v1/status", {{"Origin", kPage}, {"Authorization", "Bearer " + token}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body.value("paired", false);
  };
  EXPECT_TRUE(paired());
  ASSERT_EQ(send(unpairRequest(kPage, token)).status, 200);
  EXPECT_FALSE(paired());
}

// `vantorel disconnect` rewrites the file from another process: the very next request of the
// agent already sees the change.
TEST_F(PairingTest, DisconnectByAnotherProcessIsSeenByTheNextRequest) {
  const std::string agent = VANTOREL_BINARY_DIR "/vantorel";
  if (!std::filesystem::exists(agent)) GTEST_SKIP() << "built without the application";
  test::FakeClaudeHome fake;  // a quick status check; its own data directory
  start(Approver::Mode::allow);
  const std::string page = pair(kPage, {{"appName", "Notes"}}).body.at("token");
  const std::string other = pair(kOther, {{"appName", "Other"}}).body.at("token");
  auto paired = [&](const std::string& origin, const std::string& token) {
    Answer a =
        send(test::get("/v1/status", {{"Origin", origin}, {"Authorization", "Bearer " + token}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body.value("paired", false);
  };
  ASSERT_TRUE(paired(kPage, page));
  ASSERT_TRUE(paired(kOther, other));

  auto disconnect = [&](const std::string& what) {
    return std::system((agent + " disconnect '" + what + "' >/dev/null").c_str());
  };
  ASSERT_EQ(disconnect(kPage), 0);
  EXPECT_FALSE(paired(kPage, page));
  expectError(send(test::request("POST", "/v1/ask",
                                 {{"Origin", kPage},
                                  {"Authorization", "Bearer " + page},
                                  {"Content-Type", "application/json"}},
                                 R"({"prompt":"hi"})")),
              401, "unauthorized", "Not paired.");
  EXPECT_TRUE(paired(kOther, other));

  ASSERT_EQ(disconnect("--all"), 0);
  EXPECT_FALSE(paired(kOther, other));
  expectError(send(unpairRequest(kOther, other)), 401, "unauthorized", "Not paired.");
}

}  // namespace
}  // namespace vantorel
