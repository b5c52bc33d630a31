// The app's tools through the agent over loopback, with the scripted stand-in for Claude Code:
// what a run that offers tools starts Claude Code with and tells it, the server the run itself
// provides, the calls reaching the app, and the faults (a call of a tool that was not offered,
// arguments that are not JSON, the app leaving or the user stopping the run while a call is
// pending).
#include "server/PairedServer.h"
#include "support/EventStream.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::dataLines;
using test::eventually;
using test::readFile;

constexpr const char* kOrigin = test::kPairedOrigin;

// Claude Code's side of a run that offers tools: the server's handshake, then the model's
// answer, which calls get_weather.
const std::string kHandshake =
    "mcp initialize {\"protocolVersion\":\"2025-11-25\"}\n"
    "mcp notifications/initialized\n"
    "mcp tools/list\n";
const std::string kCall = "call mcp__app__get_weather {\"city\":\"Paris\"} toolu_1\n";
// What a user's allow rule would make Claude Code do with the call.
const std::string kCallReachesTheServer =
    "mcp tools/call {\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}\n";

const std::string kTools = R"("tools":[{"type":"function","function":{"name":"get_weather",
  "description":"Current weather for a city.","parameters":{"type":"object",
  "properties":{"city":{"type":"string"}}}}}])";

class ToolRunTest : public test::PairedServerTest {
 protected:
  std::string chat(const std::string& body) const {
    return test::request("POST", "/v1/chat/completions",
                         {{"Origin", kOrigin},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + token}},
                         body);
  }
  // The control requests the stand-in sent, each with the answer it read back.
  std::vector<json> mcp() const {
    std::vector<json> out;
    std::istringstream lines(readFile(fake.records() + "/mcp.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  static json answerOf(const json& noted) {
    return noted["response"]["response"]["response"]["mcp_response"];
  }
  bool inputClosed() const { return readFile(fake.records() + "/stdin.log") == "closed\n"; }
  long runPid() const {
    auto calls = fake.calls("run");
    return calls.empty() ? -1 : calls.back()["pid"].get<long>();
  }
};

TEST_F(ToolRunTest, TheRunServesTheToolsAndTheCallsGoToTheApp) {
  fake.scenario("run", kHandshake + "delta Let me check.\n" + kCall + kCallReachesTheServer +
                           "maxturns\nwaitclose\n");
  auto r = test::exchange(port, chat(R"({"stream":true,"tool_choice":"required",)" + kTools +
                                     R"(,"messages":[{"role":"user","content":"Weather?"}]})"));
  ASSERT_EQ(r.status, 200) << r.raw;
  auto chunks = dataLines(r.body);
  ASSERT_EQ(chunks.size(), 6u) << r.body;
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "Let me check.");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["tool_calls"][0]["id"], "toolu_1");
  EXPECT_EQ(chunks[3]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"],
            R"({"city":"Paris"})");
  EXPECT_EQ(chunks[4]["choices"][0]["finish_reason"], "tool_calls");

  // Claude Code ran in safe mode for one answer, was told of the server first, and asked to
  // call a tool.
  auto runs = fake.calls("run");
  ASSERT_EQ(runs.size(), 1u);
  const json argv = runs[0]["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--safe-mode"), argv.end());
  auto turns = std::find(argv.begin(), argv.end(), "--max-turns");
  ASSERT_NE(turns, argv.end()) << argv;
  EXPECT_EQ(*std::next(turns), "1");
  EXPECT_EQ(runs[0]["controls"],
            json::parse(R"([{"type":"control_request","request_id":"vantorel-tools","request":
              {"subtype":"mcp_set_servers","servers":{"app":{"type":"sdk","name":"app"}}}}])"));
  EXPECT_EQ(runs[0]["input"][0]["message"]["content"][0]["text"], "Weather?");
  EXPECT_EQ(runs[0]["system"],
            "Answer this message by calling one or more of the tools offered to you.");

  // The server listed the tool as the app gave it and ran no call.
  const auto noted = mcp();
  ASSERT_EQ(noted.size(), 4u);
  EXPECT_EQ(answerOf(noted[0])["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answerOf(noted[1])["result"], json::object());
  EXPECT_EQ(answerOf(noted[2])["result"]["tools"],
            json::parse(R"([{"name":"get_weather","description":"Current weather for a city.",
              "inputSchema":{"type":"object","properties":{"city":{"type":"string"}}}}])"));
  EXPECT_EQ(answerOf(noted[3])["result"]["isError"], true);
  // Claude Code's input closes once the answer is complete, so it can end.
  EXPECT_TRUE(eventually([&] { return inputClosed(); }));
}

TEST_F(ToolRunTest, ChoiceNoneRunsClaudeCodeAsWithoutTools) {
  fake.scenario("run", "result Sunny.\n");
  auto r = test::exchange(port, chat(R"({"tool_choice":"none",)" + kTools +
                                     R"(,"messages":[{"role":"user","content":"Weather?"}]})"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "Sunny.");
  auto runs = fake.calls("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["stdin"], "Weather?");
  const json argv = runs[0]["argv"];
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--max-turns"), argv.end()) << argv;
}

struct CallFault {
  std::string name;
  std::string call;  // the scenario's call line
  std::string message;
};

class ToolRunFaults : public ToolRunTest, public ::testing::WithParamInterface<CallFault> {};

TEST_P(ToolRunFaults, EndTheAnswerWithARunError) {
  fake.scenario("run", kHandshake + GetParam().call + "maxturns\n");
  auto r = test::exchange(
      port, chat("{" + kTools + R"(,"messages":[{"role":"user","content":"Weather?"}]})"));
  EXPECT_EQ(r.status, 502) << r.raw;
  const json error = json::parse(r.body)["error"];
  EXPECT_EQ(error["code"], "claude_error");
  EXPECT_EQ(error["message"], GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ToolRunFaults,
    ::testing::Values(
        CallFault{"ToolNotOffered", "call Bash {\"command\":\"rm -rf ~\"}\n",
                  "Claude called a tool that was not offered: Bash."},
        CallFault{"ArgumentsNotJSON",
                  "call mcp__app__get_weather {\"__unparsedToolInput\":{\"raw\":\"{\\\"ci\"}}\n",
                  "get_weather was called with arguments that are not a JSON object."}),
    [](const auto& test) { return test.param.name; });

// While the call is with the app, Claude Code is still running: the app's leaving and the
// user's Stop end it as they end any run, and nothing of the run is left.
enum class Ending { appLeaves, userStops };

class PendingCall : public ToolRunTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PendingCall, EndsTheRunAndLeavesNothing) {
  fake.scenario("run", kHandshake + kCall + kCallReachesTheServer + "sleep 30\n");
  {
    test::LoopbackClient app(port, 30s);
    app.send(chat(R"({"stream":true,)" + kTools +
                  R"(,"messages":[{"role":"user","content":"Weather?"}]})"));
    ASSERT_TRUE(app.readUntil("\"finish_reason\":null"));
    ASSERT_TRUE(app.readUntil("{\\\"city\\\":\\\"Paris\\\"}"));
    // The call that reached the run's server was answered at once, and run nowhere.
    ASSERT_TRUE(eventually([&] { return mcp().size() == 4; })) << mcp().size();
    EXPECT_EQ(answerOf(mcp()[3])["result"]["isError"], true);
    if (GetParam() == Ending::userStops) {
      EXPECT_EQ(server->activity().stop(), 1u);
      EXPECT_TRUE(app.closesWithin(10s));
    }
  }
  EXPECT_TRUE(eventually([&] { return test::activeRuns(*server) == 0; }));
  EXPECT_TRUE(eventually([&] { return fake.sigterms() == 1; }));
  const long pid = runPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(
      eventually([&] { return readFile("/proc/" + std::to_string(pid) + "/stat").empty(); }, 15s));
  if (GetParam() == Ending::userStops) {
    EXPECT_TRUE(eventually([&] { return server->activity().recent().size() == 1; }));
    EXPECT_EQ(server->activity().recent().at(0).outcome, "stopped");
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, PendingCall,
                         ::testing::Values(Ending::appLeaves, Ending::userStops),
                         [](const auto& test) {
                           return test.param == Ending::appLeaves ? "AppLeaves" : "UserStops";
                         });

}  // namespace
}  // namespace vantorel
