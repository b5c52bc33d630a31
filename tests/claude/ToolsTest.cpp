// The app's tools in a run, without a child: the server the run provides for them (its answers
// to Claude Code's control requests, the names it offers, the instruction of the tool choice),
// the model's calls read from the output, and earlier calls and results in the transcript.
#include "claude/PromptStdin.h"
#include "claude/RunLine.h"
#include "claude/ToolBridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

const std::string kSchema = R"({"type":"object","properties":{"city":{"type":"string"}}})";

std::vector<PromptTool> weather() {
  return {{"get_weather", "Current weather for a city.", kSchema}};
}

// The MCP response in the line that answers a control request.
json mcpAnswer(const ToolBridge& bridge, const json& message) {
  const std::string line = bridge.reply(
      {{"type", "control_request"},
       {"request_id", "r-1"},
       {"request", {{"subtype", "mcp_message"}, {"server_name", "app"}, {"message", message}}}});
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  const json reply = json::parse(line);
  EXPECT_EQ(reply["type"], "control_response");
  EXPECT_EQ(reply["response"]["subtype"], "success");
  EXPECT_EQ(reply["response"]["request_id"], "r-1");
  return reply["response"]["response"]["mcp_response"];
}

TEST(ToolBridge, AddsItsServerBeforeThePrompt) {
  ToolBridge bridge(weather(), {});
  const std::string line = bridge.serversRequest();
  EXPECT_EQ(line, R"({"type":"control_request","request_id":"vantorel-tools","request":)"
                  R"({"servers":{"app":{"name":"app","type":"sdk"}},"subtype":"mcp_set_servers"}})"
                  "\n");
}

TEST(ToolBridge, ListsTheToolsAndRunsNoCall) {
  ToolBridge bridge(weather(), {});
  const json init = mcpAnswer(bridge, {{"jsonrpc", "2.0"},
                                       {"id", 0},
                                       {"method", "initialize"},
                                       {"params", {{"protocolVersion", "2025-11-25"}}}});
  EXPECT_EQ(init["id"], 0);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));

  // Claude Code waits for an answer to a notification too.
  const json notified =
      mcpAnswer(bridge, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(notified["result"], json::object());

  const json list = mcpAnswer(bridge, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  EXPECT_EQ(list["result"]["tools"], json::array({{{"name", "get_weather"},
                                                   {"description", "Current weather for a city."},
                                                   {"inputSchema", json::parse(kSchema)}}}));

  const json call = mcpAnswer(bridge, {{"jsonrpc", "2.0"},
                                       {"id", 2},
                                       {"method", "tools/call"},
                                       {"params", {{"name", "get_weather"}, {"arguments", {}}}}});
  EXPECT_EQ(call["id"], 2);
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_NE(call["result"]["content"][0]["text"].get<std::string>().find("not run here"),
            std::string::npos);

  const json other = mcpAnswer(bridge, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "prompts/list"}});
  EXPECT_EQ(other["error"]["code"], -32601);
}

TEST(ToolBridge, RefusesControlRequestsItDidNotAskFor) {
  ToolBridge bridge(weather(), {});
  for (const json& request : {json{{"subtype", "can_use_tool"}, {"tool_name", "Bash"}},
                              json{{"subtype", "mcp_message"},
                                   {"server_name", "other"},
                                   {"message", {{"id", 1}, {"method", "tools/list"}}}}}) {
    const json reply = json::parse(
        bridge.reply({{"type", "control_request"}, {"request_id", 7}, {"request", request}}));
    EXPECT_EQ(reply["response"]["subtype"], "error") << request;
    EXPECT_EQ(reply["response"]["request_id"], 7);
  }
  EXPECT_EQ(bridge.reply({{"type", "control_request"}, {"request", {}}}), "");
}

TEST(ToolBridge, OffersLongNamesShortenedAndReadsThemBack) {
  // Claude Code puts mcp__app__ before each name and shortens none; the API takes 64.
  const std::string longName(64, 'a');
  const std::string fits(54, 'b');
  const std::string taken = std::string(52, 'a') + "_0";  // what the first would become
  ToolBridge bridge({{longName, "", kSchema}, {fits, "", kSchema}, {taken, "", kSchema}}, {});
  const std::string offered = bridge.offeredName(longName);
  EXPECT_LE(offered.size(), ToolBridge::kMaxOfferedName);
  EXPECT_EQ(offered, "mcp__app__" + std::string(52, 'a') + "_3");
  EXPECT_EQ(bridge.offeredName(fits), "mcp__app__" + fits);
  EXPECT_EQ(bridge.offeredName(taken), "mcp__app__" + taken);
  ASSERT_NE(bridge.appName(offered), nullptr);
  EXPECT_EQ(*bridge.appName(offered), longName);
  EXPECT_EQ(*bridge.appName("mcp__app__" + taken), taken);
  EXPECT_EQ(bridge.appName("mcp__app__" + longName), nullptr);
  EXPECT_EQ(bridge.appName("Bash"), nullptr);
  EXPECT_EQ(bridge.appName("mcp__other__" + fits), nullptr);
}

TEST(ToolBridge, AsksForTheChosenToolsInTheSystemText) {
  using Mode = ToolChoice::Mode;
  EXPECT_EQ(ToolBridge(weather(), {}).systemText("Be brief."), "Be brief.");
  EXPECT_EQ(ToolBridge(weather(), {Mode::any, "", false}).systemText(""),
            "Answer this message by calling one or more of the tools offered to you.");
  EXPECT_EQ(ToolBridge(weather(), {Mode::named, "get_weather", true}).systemText("Be brief."),
            "Be brief.\n\nAnswer this message by calling the tool mcp__app__get_weather. Call at "
            "most one tool in your answer.");
}

// ----- The calls in a run's output -----

std::string assistant(const json& content) {
  return json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}
      .dump();
}
std::string toolUse(const std::string& id, const std::string& name, const json& input) {
  return assistant(
      json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}
const std::string kMaxTurns =
    R"({"type":"result","subtype":"error_max_turns","is_error":true,"stop_reason":"tool_use",)"
    R"("usage":{"input_tokens":3,"output_tokens":2},"permission_denials":[]})";
std::string textDelta(const std::string& text) {
  return json{
      {"type", "stream_event"},
      {"event",
       {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}}
      .dump();
}

TEST(RunReader, PassesCallsOnAndEndsWithThemAndTheText) {
  ToolBridge bridge(weather(), {});
  RunReader reader(RunOutput::text, &bridge);
  EXPECT_EQ(reader.read(textDelta("Let me ")).event->name, "delta");
  EXPECT_EQ(reader.read(textDelta("check.")).event->name, "delta");
  // Claude Code's text blocks come as "assistant" lines too; the pieces already told them.
  EXPECT_FALSE(
      reader.read(assistant(json::array({{{"type", "text"}, {"text", "Let me check."}}}))).event);
  auto first = reader.read(toolUse("toolu_1", "mcp__app__get_weather", {{"city", "Paris"}}));
  ASSERT_TRUE(first.event);
  EXPECT_EQ(
      *first.event,
      (RunEvent{"tool_calls", R"({"calls":[{"arguments":"{\"city\":\"Paris\"}","id":"toolu_1",)"
                              R"("name":"get_weather"}]})"}));
  ASSERT_TRUE(reader.read(toolUse("toolu_2", "mcp__app__get_weather", {{"city", "Rome"}})).event);
  EXPECT_FALSE(reader.read(R"({"type":"system","subtype":"permission_denied"})").event);
  auto end = reader.read(kMaxTurns);
  ASSERT_TRUE(end.event);
  EXPECT_TRUE(end.event->final);
  EXPECT_EQ(end.event->name, "done");
  const json done = json::parse(end.event->data);
  EXPECT_EQ(done["text"], "Let me check.");
  EXPECT_EQ(done["usage"]["output_tokens"], 2);
  ASSERT_EQ(done["toolCalls"].size(), 2u);
  EXPECT_EQ(done["toolCalls"][1]["arguments"], R"({"city":"Rome"})");
}

TEST(RunReader, AnswersControlRequestsOnlyWhenTheRunHasTools) {
  const std::string request =
      R"({"type":"control_request","request_id":"x","request":{"subtype":"mcp_message",)"
      R"("server_name":"app","message":{"jsonrpc":"2.0","id":1,"method":"tools/list"}}})";
  ToolBridge bridge(weather(), {});
  RunReader withTools(RunOutput::text, &bridge);
  EXPECT_NE(withTools.read(request).reply.find("get_weather"), std::string::npos);
  RunReader without;
  EXPECT_EQ(without.read(request).reply, "");
  EXPECT_FALSE(without.read(toolUse("toolu_1", "mcp__app__get_weather", {})).event);
}

TEST(RunReader, KeepsTheFirstCallWhenTheAppAsksForOne) {
  ToolBridge bridge(weather(), {ToolChoice::Mode::automatic, "", true});
  RunReader reader(RunOutput::text, &bridge);
  EXPECT_TRUE(reader.read(toolUse("toolu_1", "mcp__app__get_weather", {{"city", "A"}})).event);
  EXPECT_FALSE(reader.read(toolUse("toolu_2", "mcp__app__get_weather", {{"city", "B"}})).event);
  const json done = json::parse(reader.read(kMaxTurns).event->data);
  ASSERT_EQ(done["toolCalls"].size(), 1u);
  EXPECT_EQ(done["toolCalls"][0]["id"], "toolu_1");
}

TEST(RunReader, AStructuredValueBesideCallsKeepsBoth) {
  ToolBridge bridge(weather(), {});
  RunReader reader(RunOutput::structured, &bridge);
  EXPECT_FALSE(reader.read(textDelta("Prose.")).event);
  ASSERT_TRUE(reader.read(toolUse("toolu_1", "mcp__app__get_weather", {{"city", "A"}})).event);
  const json done = json::parse(
      reader
          .read(R"({"type":"result","subtype":"success","is_error":false,"result":"{\"n\":1}",)"
                R"("structured_output":{"n":1}})")
          .event->data);
  EXPECT_EQ(done["structured"], (json{{"n", 1}}));
  EXPECT_EQ(done["toolCalls"].size(), 1u);
}

struct FaultCase {
  const char* name;
  std::string line;
  std::string message;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class CallFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CallFaults, EndTheRunWithAnError) {
  ToolBridge bridge(weather(), {});
  RunReader reader(RunOutput::text, &bridge);
  auto step = reader.read(GetParam().line);
  ASSERT_TRUE(step.event);
  EXPECT_TRUE(step.event->final);
  EXPECT_EQ(step.event->name, "error");
  EXPECT_EQ(json::parse(step.event->data),
            (json{{"code", "claude_error"}, {"message", GetParam().message}}));
}

const std::string kNotAnObject = "get_weather" + std::string(kArgumentsNotAnObject);

INSTANTIATE_TEST_SUITE_P(
    Calls, CallFaults,
    ::testing::Values(
        FaultCase{"ToolNotOffered", toolUse("t", "Bash", {{"command", "ls"}}),
                  std::string(kUnknownTool) + "Bash."},
        FaultCase{"ToolOfAnotherServer", toolUse("t", "mcp__x__get_weather", json::object()),
                  std::string(kUnknownTool) + "mcp__x__get_weather."},
        // What Claude Code passes on when the model's arguments do not parse.
        FaultCase{"ArgumentsNotJSON",
                  toolUse("t", "mcp__app__get_weather",
                          {{"__unparsedToolInput", {{"raw", "{\"city\": \"Par"}}}}),
                  kNotAnObject},
        FaultCase{"ArgumentsAList", toolUse("t", "mcp__app__get_weather", {1, 2}), kNotAnObject},
        FaultCase{"ArgumentsAString", toolUse("t", "mcp__app__get_weather", "Paris"),
                  kNotAnObject}),
    [](const auto& test) { return std::string(test.param.name); });

// ----- Earlier calls and results in the transcript -----

// The text blocks of the stream-json line.
std::vector<std::string> textsOf(const std::string& line) {
  std::vector<std::string> texts;
  const json parsed = json::parse(line);
  for (const auto& block : parsed["message"]["content"]) {
    if (block["type"] == "text") texts.push_back(block["text"]);
  }
  return texts;
}

TEST(ToolTranscript, CallsFollowTheirTurnAndResultsComeOnLinesOfTheirOwn) {
  Prompt prompt;
  prompt.earlier = {
      {PromptTurn::Role::user, "Weather in Paris and Rome?", {}},
      {PromptTurn::Role::assistant,
       "Checking.",
       {},
       {},
       {{"call_1", "get_weather", R"({"city":"Paris"})"},
        {"call_2", "get_weather", R"({"city":"Rome"})"}}},
      {PromptTurn::Role::user,
       "",
       {},
       {},
       {},
       {{"call_1", "Sunny", false}, {"call_2", "Service down", true}}},
      {PromptTurn::Role::assistant, "", {}, {}, {{"call_3", "get_weather", R"({"city":"Rome"})"}}},
  };
  prompt.results = {{"call_3", "Rain", false}, {"call_9", "?", false}};
  prompt.text = "And tomorrow?";
  const auto texts = textsOf(promptStdin(prompt));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("Calls of tools are written in brackets"), std::string::npos);
  EXPECT_NE(texts[0].find("The new message holds what your last calls gave back."),
            std::string::npos);
  EXPECT_TRUE(texts[0].ends_with(
      "<conversation>\n"
      "User: Weather in Paris and Rome?\n"
      "Assistant: Checking. [called tool get_weather with {\"city\":\"Paris\"}, call id call_1] "
      "[called tool get_weather with {\"city\":\"Rome\"}, call id call_2]\n"
      "Tool result for call_1 (get_weather): Sunny\n"
      "Tool error for call_2 (get_weather): Service down\n"
      "Assistant: [called tool get_weather with {\"city\":\"Rome\"}, call id call_3]\n"
      "</conversation>"))
      << texts[0];
  // The call of an unknown id is named by its id alone.
  EXPECT_EQ(texts[1],
            "Tool result for call_3 (get_weather): Rain\nTool result for call_9: ?\n\n"
            "And tomorrow?");
}

TEST(ToolTranscript, APromptThatOffersToolsIsAStreamJsonLine) {
  Prompt prompt = Prompt::plainText("/weather");
  EXPECT_EQ(promptStdin(prompt), " /weather");
  prompt.tools = weather();
  EXPECT_FALSE(prompt.plain());
  EXPECT_EQ(textsOf(promptStdin(prompt)), std::vector<std::string>{" /weather"});
}

}  // namespace
}  // namespace vantorel
