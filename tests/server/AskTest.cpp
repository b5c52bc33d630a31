// The ask and status endpoints over loopback, with the stand-in for Claude Code.
#include "claude/ClaudeArgs.h"
#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

namespace vantorel {
namespace {

using test::eventually;
using test::FakeClaudeHome;

constexpr const char* kOrigin = test::kPairedOrigin;

using test::activeRuns;

class AskTest : public test::PairedServerTest {
 protected:
  std::string ask(const std::string& body, const std::string& bearer) const {
    test::Headers headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return test::request("POST", "/v1/ask", headers, body);
  }
  std::string ask(const std::string& body) const { return ask(body, token); }

  test::Response status(const std::string& bearer = "") const {
    test::Headers headers = {{"Origin", kOrigin}};
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return test::exchange(port, test::get("/v1/status", headers));
  }
};

TEST_F(AskTest, StreamsEventsThenDoneAndCloses) {
  fake.scenario("run",
                "delta Hel\n"
                "delta lo\n"
                R"(out {"type":"rate_limit_event","rate_limit_info":{"status":"allowed",)"
                R"("resetsAt":1700000000,"rateLimitType":"five_hour",)"
                R"("unifiedWindows":{"five_hour":{"utilization":0.25}}}})"
                "\n"
                R"(out {"type":"result","result":"Hello","is_error":false,)"
                R"("usage":{"input_tokens":3,"output_tokens":2}})"
                "\n");
  auto r = test::exchange(port, ask(R"({"prompt":"Say hello"})"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.raw,
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: http://app.test\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
            "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: close\r\n"
            "\r\n"
            "event: delta\ndata: {\"text\":\"Hel\"}\n\n"
            "event: delta\ndata: {\"text\":\"lo\"}\n\n"
            "event: limit\ndata: {\"status\":\"allowed\",\"resetsAt\":1700000000,"
            "\"utilization\":0.25}\n\n"
            "event: done\ndata: {\"text\":\"Hello\",\"usage\":{\"input_tokens\":3,"
            "\"output_tokens\":2}}\n\n");
}

struct Invalid {
  std::string name;
  std::string body;
  int status;
  std::string error;  // the error body
};

class AskValidation : public AskTest, public ::testing::WithParamInterface<Invalid> {};

TEST_P(AskValidation, AnswersWithTheErrorAndStartsNothing) {
  auto r = test::exchange(port, ask(GetParam().body));
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.body, GetParam().error);
  EXPECT_EQ(*r.header("access-control-allow-origin"), kOrigin);
  EXPECT_TRUE(fake.calls("run").empty());
}

const std::string kPromptError =
    R"({"error":{"code":"bad_request","message":"prompt must be 1-100000 characters."}})";
const std::string kSystemError =
    R"({"error":{"code":"bad_request","message":"system must be a string of at most 20000 characters."}})";
const std::string kModelError =
    R"({"error":{"code":"bad_request","message":"model must be haiku, sonnet or opus."}})";

std::string badRequest(const std::string& message) {
  return R"({"error":{"code":"bad_request","message":")" + message + "\"}}";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, AskValidation,
    ::testing::Values(
        Invalid{"Empty", "", 400, kPromptError},
        Invalid{"NotObject", "[1]", 400,
                R"({"error":{"code":"bad_request","message":"Body must be a JSON object."}})"},
        Invalid{"EmptyPrompt", R"({"prompt":""})", 400, kPromptError},
        Invalid{"NumberPrompt", R"({"prompt":5})", 400, kPromptError},
        Invalid{"LongPrompt", R"({"prompt":")" + std::string(100001, 'x') + R"("})", 400,
                kPromptError},
        Invalid{"SystemNumber", R"({"prompt":"hi","system":5})", 400, kSystemError},
        Invalid{"LongSystem", R"({"prompt":"hi","system":")" + std::string(20001, 'x') + R"("})",
                400, kSystemError},
        Invalid{"ModelCase", R"({"prompt":"hi","model":"Opus"})", 400, kModelError},
        Invalid{"ModelNumber", R"({"prompt":"hi","model":1})", 400, kModelError},
        Invalid{"MessagesNotList", R"({"prompt":"hi","messages":"earlier"})", 400,
                badRequest("messages must be a list of turns.")},
        Invalid{"MessageRole",
                R"({"prompt":"hi","messages":[{"role":"user","content":"a"},)"
                R"({"role":"system","content":"b"}]})",
                400, badRequest("messages[1].role must be user or assistant.")},
        Invalid{"MessageNotObject", R"({"prompt":"hi","messages":["a"]})", 400,
                badRequest("messages[0].role must be user or assistant.")},
        Invalid{"MessageContent", R"({"prompt":"hi","messages":[{"role":"user","content":[]}]})",
                400,
                badRequest("messages[0].content must be a string of at most 100000 characters.")},
        Invalid{"MessageContentLong",
                R"({"prompt":"hi","messages":[{"role":"user","content":")" +
                    std::string(100001, 'x') + R"("}]})",
                400,
                badRequest("messages[0].content must be a string of at most 100000 characters.")},
        Invalid{"ImagesNotList", R"({"prompt":"hi","images":{}})", 400,
                badRequest("images must be a list of images.")},
        Invalid{"ImageType",
                R"({"prompt":"hi","images":[{"mediaType":"image/svg+xml","data":"AAAA"}]})", 400,
                badRequest("images[0].mediaType must be image/png, image/jpeg, image/gif or "
                           "image/webp.")},
        Invalid{"ImageDataNotBase64",
                R"({"prompt":"hi","images":[{"mediaType":"image/png","data":"AAAA"},)"
                R"({"mediaType":"image/png","data":"AA A"}]})",
                400, badRequest("images[1].data must be base64 data.")},
        Invalid{"ImageDataPadding",
                R"({"prompt":"hi","images":[{"mediaType":"image/png","data":"A==="}]})", 400,
                badRequest("images[0].data must be base64 data.")},
        Invalid{"ImageDataMissing", R"({"prompt":"hi","images":[{"mediaType":"image/png"}]})", 400,
                badRequest("images[0].data must be base64 data.")},
        Invalid{"TooManyImages",
                R"({"prompt":"hi","images":[)" +
                    [] {
                      std::string list;
                      for (int i = 0; i < 21; ++i)
                        list += std::string(i ? "," : "") +
                                R"({"mediaType":"image/png","data":"AAAA"})";
                      return list;
                    }() +
                    "]}",
                400, badRequest("images must hold at most 20 images.")}),
    [](const auto& test) { return test.param.name; });

TEST_F(AskTest, EarlierTurnsAndImagesReachTheRun) {
  auto r = test::exchange(port, ask(R"({"prompt":"And this one?","model":"haiku",)"
                                    R"("messages":[{"role":"user","content":"Name a colour."},)"
                                    R"({"role":"assistant","content":"Blue."}],)"
                                    R"("images":[{"mediaType":"image/jpeg","data":"/9j/4A=="}]})"));
  EXPECT_EQ(r.status, 200);
  auto call = fake.calls("run").at(0);
  const auto& content = call["input"].at(0)["message"]["content"];
  ASSERT_EQ(content.size(), 3u) << content;
  const std::string transcript = content[0]["text"];
  EXPECT_NE(transcript.find("<conversation>\nUser: Name a colour.\nAssistant: Blue.\n"
                            "</conversation>"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(content[1], (nlohmann::json{{"type", "text"}, {"text", "And this one?"}}));
  EXPECT_EQ(
      content[2]["source"],
      (nlohmann::json{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j/4A=="}}));
  // Without either, the prompt goes as text, as it always did.
  test::exchange(port, ask(R"({"prompt":"Plain","messages":null,"images":[]})"));
  EXPECT_EQ(fake.calls("run").at(1)["stdin"], "Plain");
}

TEST_F(AskTest, PairingIsCheckedBeforeTheBody) {
  std::string oversize = std::string(kMaxBody + 1, ' ');
  auto unpaired = test::exchange(port, ask(oversize, ""));
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.body, R"({"error":{"code":"unauthorized","message":"Not paired."}})");
  auto otherOrigin = test::storePairing("http://other.test", "Other");
  EXPECT_EQ(test::exchange(port, ask(R"({"prompt":"hi"})", otherOrigin)).status, 401);
  // A paired page's body is read up to 32 MB; past that it is refused unread.
  test::LoopbackClient tooLarge(port);
  tooLarge.send(test::request("POST", "/v1/ask",
                              {{"Origin", kOrigin},
                               {"Authorization", "Bearer " + token},
                               {"Content-Length", std::to_string(kMaxLargeBody + 1)}}));
  auto answer = tooLarge.readUntil("}}");
  ASSERT_TRUE(answer);
  auto paired = test::parseResponse(*answer);
  EXPECT_EQ(paired.status, 413);
  EXPECT_EQ(paired.body,
            R"({"error":{"code":"payload_too_large","message":"Request body exceeds 32 MB."}})");
}

TEST_F(AskTest, RefusesWhenClaudeCodeIsMissingOrSignedOut) {
  fake.scenario("auth", R"(out {"loggedIn": false})");
  auto r = test::exchange(port, ask(R"({"prompt":"hi"})"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"not_logged_in","message":"Claude Code is not signed in."}})");

  std::filesystem::remove(fake.claude());
  ClaudeCheck fresh(test::testPool());
  auto missing = VantorelServer::create(executors, store, fresh);
  auto port2 = test::startOnFreePort(*missing);
  r = test::exchange(port2, ask(R"({"prompt":"hi"})"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"claude_missing","message":"Claude Code is not installed."}})");
}

TEST_F(AskTest, AdmitsTwoRunsAtATime) {
  fake.scenario("run", "delta a\nsleep 30");
  test::LoopbackClient first(port), second(port);
  first.send(ask(R"({"prompt":"one"})"));
  second.send(ask(R"({"prompt":"two"})"));
  ASSERT_TRUE(first.readUntil("event: delta"));
  ASSERT_TRUE(second.readUntil("event: delta"));

  auto third = test::exchange(port, ask(R"({"prompt":"three"})"));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, R"({"error":{"code":"busy","message":"Too many concurrent requests."}})");
  ASSERT_NE(third.header("retry-after"), nullptr) << third.raw;
  EXPECT_EQ(*third.header("retry-after"), "2");
  EXPECT_EQ(*third.header("access-control-expose-headers"), "Retry-After");

  first.close();  // the page goes away: its run is killed and its slot freed
  ASSERT_TRUE(eventually([&] { return activeRuns(*server) == 1; }));
  test::LoopbackClient fourth(port);
  fourth.send(ask(R"({"prompt":"four"})"));
  EXPECT_TRUE(fourth.readUntil("event: delta"));
}

TEST_F(AskTest, DisconnectKillsTheChildAndLogsOnce) {
  fake.scenario("run", "delta a\nsleep 30");
  ::testing::internal::CaptureStderr();
  {
    test::LoopbackClient client(port);
    client.send(ask(R"({"prompt":"hi"})"));
    ASSERT_TRUE(client.readUntil("event: delta"));
  }
  EXPECT_TRUE(eventually([&] { return fake.sigterms() == 1; }));
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  std::regex line(R"(Ask from http://app\.test \(Demo App\) model=default \d+\.\ds ok\n)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1)
      << log;
}

TEST_F(AskTest, ErrorEventMakesTheOutcomeError) {
  fake.scenario("run", R"(out {"type":"result","is_error":true,"result":"boom"})");
  ::testing::internal::CaptureStderr();
  auto r = test::exchange(port, ask(R"({"prompt":"hi","model":"sonnet"})"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(r.body.find("event: error\ndata: {\"code\":\"claude_error\",\"message\":\"boom\"}\n\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(model=sonnet \d+\.\ds error\n)"))) << log;
}

// Each run counts once in its site's history, whichever way it ended, with the tokens of its
// "done" event when it had one.
TEST_F(AskTest, EveryEndedRunCountsOnceInTheSiteHistory) {
  auto history = [] {
    auto sites = test::currentStore().list();
    return sites.empty() ? PairingInfo{} : sites[0];
  };
  fake.scenario("run", R"(out {"type":"result","result":"Hi","is_error":false,)"
                       R"("usage":{"input_tokens":30,"output_tokens":4}})");
  test::exchange(port, ask(R"({"prompt":"hi"})"));
  EXPECT_TRUE(eventually([&] { return history().runs == 1; }));
  fake.scenario("run", R"(out {"type":"result","is_error":true,"result":"boom"})");
  test::exchange(port, ask(R"({"prompt":"hi"})"));
  EXPECT_TRUE(eventually([&] { return history().runs == 2; }));
  fake.scenario("run", "delta a\nsleep 30");
  {
    test::LoopbackClient client(port);
    client.send(ask(R"({"prompt":"hi"})"));
    ASSERT_TRUE(client.readUntil("event: delta"));
  }
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0 && history().runs == 3; }));
  const PairingInfo info = history();
  EXPECT_EQ(info.runs, 3);
  EXPECT_EQ(info.inputTokens, 30);
  EXPECT_EQ(info.outputTokens, 4);
  EXPECT_TRUE(info.lastUsedAt.has_value());
}

// A run past its time limit ends as an error: the page reads why, and the log, the recent
// runs and the site's history record it once.
class AskTimeLimitTest : public AskTest {
 protected:
  void installHooks(VantorelServer& s) override { s.runLimits = {Seconds(2), Seconds(0.3)}; }
};

TEST_F(AskTimeLimitTest, ARunPastItsLimitEndsAsAnErrorAndCountsOnce) {
  fake.scenario("run", "delta a\nsleep 30");
  ::testing::internal::CaptureStderr();
  auto r = test::exchange(port, ask(R"({"prompt":"hi"})"));
  EXPECT_NE(r.body.find("event: error\ndata: {\"code\":\"timeout\""), std::string::npos) << r.body;
  EXPECT_TRUE(eventually([&] { return server->activity().recent().size() == 1; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(model=default \d+\.\ds error\n)"))) << log;
  auto recent = server->activity().recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].outcome, "error");
  EXPECT_EQ(test::currentStore().list().at(0).runs, 1);
  EXPECT_TRUE(eventually([&] { return fake.sigterms() == 1; }));
}

// Stop from the desktop ends the page's stream with an error event that says so, as every
// answer ends with "done" or "error"; the log line, the recent runs and the site's history
// record it once, as "stopped".
TEST_F(AskTest, StopEndsTheRunsOfOneSiteAndRecordsThemAsStopped) {
  fake.scenario("run", "delta a\nsleep 30");
  ::testing::internal::CaptureStderr();
  test::LoopbackClient client(port);
  client.send(ask(R"({"prompt":"hi"})"));
  ASSERT_TRUE(client.readUntil("event: delta"));
  ASSERT_EQ(server->activity().active().size(), 1u);
  EXPECT_EQ(server->activity().active()[0].appName, "Demo App");
  EXPECT_EQ(server->activity().stop(std::string("http://other.test")), 0u);
  EXPECT_EQ(server->activity().stop(std::string(test::kPairedOrigin)), 1u);
  auto r = client.readAll();
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(
      r.body.ends_with("event: delta\ndata: {\"text\":\"a\"}\n\nevent: error\ndata: "
                       "{\"code\":\"stopped\",\"message\":\"Stopped by the user.\"}\n\n"))
      << r.body;
  // Ended in the activity once counted on file.
  EXPECT_TRUE(eventually([&] { return server->activity().recent().size() == 1; }));
  EXPECT_TRUE(server->activity().active().empty());
  EXPECT_EQ(test::currentStore().list().at(0).runs, 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(model=default \d+\.\ds stopped\n)"))) << log;
  auto recent = server->activity().recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].outcome, "stopped");
  EXPECT_EQ(recent[0].origin, test::kPairedOrigin);
}

// A warm spare waits for the next ask, but it is no run: the run slots, the activity list and
// Stop see only the runs; and the next ask, which takes it, is the one run counted.
class AskWarmTest : public AskTest {
 protected:
  void installHooks(VantorelServer& s) override { s.warmSpares = 1; }
};

TEST_F(AskWarmTest, AWarmSpareIsNoRun) {
  auto first = test::exchange(port, ask(R"({"prompt":"hi"})"));
  EXPECT_NE(first.body.find("event: done"), std::string::npos) << first.body;
  ASSERT_TRUE(eventually([&] { return server->activity().recent().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return server->spares()->waiting().size() == 1; }));
  const pid_t spare = server->spares()->waiting()[0];
  EXPECT_EQ(activeRuns(*server), 0);
  EXPECT_TRUE(server->activity().active().empty());
  EXPECT_EQ(server->activity().stop(), 0u);
  EXPECT_FALSE(test::processGone(spare));

  auto second = test::exchange(port, ask(R"({"prompt":"again"})"));
  EXPECT_NE(second.body.find("data: {\"text\":\"again\"}"), std::string::npos) << second.body;
  EXPECT_EQ(fake.calls("run").back()["pid"], spare);
  EXPECT_TRUE(eventually([&] { return server->activity().recent().size() == 2; }));
  EXPECT_EQ(test::currentStore().list().at(0).runs, 2);
}

// A Stop that comes while the run is still being set up is carried out once it has started.
TEST_F(AskTest, StopBeforeTheRunHasStartedStillEndsIt) {
  fake.scenario("run", "sleep 30");
  std::atomic<bool> stopped{false};
  // Called as the run is registered, before its Claude Code is started.
  server->activity().onChange = [&] {
    if (!stopped.exchange(true)) server->activity().stop();
  };
  ::testing::internal::CaptureStderr();
  test::LoopbackClient client(port);
  client.send(ask(R"({"prompt":"hi"})"));
  auto r = client.readAll();
  EXPECT_TRUE(r.closed);
  EXPECT_NE(r.body.find("event: error\ndata: {\"code\":\"stopped\""), std::string::npos) << r.body;
  EXPECT_TRUE(eventually([&] { return server->activity().recent().size() == 1; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(server->activity().recent().size(), 1u) << log;
  EXPECT_EQ(server->activity().recent()[0].outcome, "stopped");
  server->activity().onChange = nullptr;
}

TEST_F(AskTest, SandboxThatIsASymbolicLinkIsRefused) {
  // A link put in the sandbox's place, to the home directory: Claude Code must not run there.
  const std::string sandbox = fake.root() + "/data/sandbox";
  std::filesystem::create_directories(fake.root() + "/data");
  std::filesystem::create_directory_symlink(fake.home(), sandbox);
  ::testing::internal::CaptureStderr();
  auto r = test::exchange(port, ask(R"({"prompt":"hi"})"));
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string reason = "The sandbox directory " + sandbox + " is a symbolic link.";
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("event: error\ndata: {\"code\":\"claude_failed\",\"message\":\"" + reason +
                        "\"}\n\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(log.find("Claude Code was not started: " + reason + "\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(model=default \d+\.\ds error\n)"))) << log;
  EXPECT_TRUE(fake.calls("run").empty());
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox));
}

TEST_F(AskTest, PassesSystemModelAndPromptToClaudeCode) {
  fake.scenario("run", "echo");
  test::exchange(port, ask(R"({"prompt":"/help","system":"Be brief","model":"haiku"})"));
  test::exchange(port, ask(R"({"prompt":"plain","system":null,"model":null})"));
  auto calls = fake.calls("run");
  ASSERT_EQ(calls.size(), 2u);

  // The words themselves are ClaudeArgs' test; here, that they reach the child. The system
  // text comes in a file, never on the command line.
  const auto systemFile = [](const nlohmann::json& call) {
    return call["systemFile"].get<std::string>();
  };
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(),
            ClaudeArgs::promptRun(systemFile(calls[0]), "haiku"));
  EXPECT_EQ(calls[0]["system"], "Be brief");
  EXPECT_EQ(calls[0]["stdin"], " /help");

  EXPECT_EQ(calls[1]["argv"].get<std::vector<std::string>>(),
            ClaudeArgs::promptRun(systemFile(calls[1]), std::nullopt));
  EXPECT_EQ(calls[1]["system"],
            "You are a helpful assistant inside the app \"Demo App\". Answer the user's request "
            "directly.");
  EXPECT_EQ(calls[1]["stdin"], "plain");
  EXPECT_EQ(calls[1]["cwd"], test::currentStore().sandboxDir());
}

TEST_F(AskTest, StatusTellsPairingWithoutFailing) {
  const std::string unpaired =
      R"({"ok":true,"name":"vantorel","version":")" VANTOREL_VERSION R"(","claudeInstalled":true,)"
      R"("loggedIn":true,"paired":false})";
  auto r = status();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, unpaired);
  // Answered at once from the fresh check: byte for byte the answer that waited for it.
  EXPECT_EQ(status().raw, r.raw);
  EXPECT_EQ(status("0123").body, unpaired);
  EXPECT_EQ(status(test::storePairing("http://other.test", "Other")).body, unpaired);
  // The pairing file changed since it was last read, and is read on the pool; the second is
  // answered at once from the copy then parsed, byte for byte the same.
  auto paired = status(token);
  EXPECT_NE(paired.body.find(R"("paired":true})"), std::string::npos);
  EXPECT_EQ(status(token).raw, paired.raw);
  // All of these within the freshness window: one computation, one version probe.
  EXPECT_EQ(fake.calls("version").size(), 1u);
}

TEST_F(AskTest, StatusReportsClaudeCodeMissingWithOk) {
  std::filesystem::remove(fake.claude());
  auto r = status(token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"name":"vantorel","version":")" VANTOREL_VERSION
                    R"(","claudeInstalled":false,)"
                    R"("loggedIn":false,"paired":true})");
}

}  // namespace
}  // namespace vantorel
