// The agent with the real Claude Code, end to end over loopback: Claude Code runs offline and
// sends its model requests to the stand-in for the Messages API, which scripts the model's
// answers and shows what Claude Code asked it.
#include "claude/RunLine.h"
#include "server/PairedServer.h"
#include "support/EventStream.h"
#include "support/LoopbackClient.h"
#include "support/Pictures.h"
#include "support/RealClaude.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::dataLines;
using test::eventNames;
using test::eventually;

constexpr const char* kOrigin = test::kPairedOrigin;
// A run of the real program starts in about a second; far more on a loaded machine.
constexpr auto kRunWait = 60s;

// A model, system text, three turns and a picture, for the OpenAI route.
json chatWithEverything() {
  return {{"model", "haiku"},
          {"messages",
           {{{"role", "system"}, {"content", "Answer in five words."}},
            {{"role", "user"}, {"content", "Name a colour."}},
            {{"role", "assistant"}, {"content", "Blue."}},
            {{"role", "user"},
             {"content",
              {{{"type", "text"}, {"text", "And this one?"}},
               {{"type", "image_url"},
                {"image_url", {{"url", std::string("data:image/png;base64,") + test::kPng}}}}}}}}}};
}

class RealClaudeTest : public test::PairedServerTest {
 protected:
  test::Response post(const std::string& path, const json& body) const {
    return test::exchange(port,
                          test::request("POST", path,
                                        {{"Origin", kOrigin},
                                         {"Content-Type", "application/json"},
                                         {"Authorization", "Bearer " + token}},
                                        body.dump()),
                          kRunWait);
  }
  // The first model request, and its first message's content as blocks.
  json firstRequest() const {
    auto asked = api_.messageRequests();
    return asked.empty() ? json() : asked[0]["body"];
  }
  static json blocksOf(const json& message) {
    const json& content = message["content"];
    return content.is_string() ? json::array({{{"type", "text"}, {"text", content}}}) : content;
  }
  // The system text Claude Code sent the model, its blocks joined.
  std::string systemText() const {
    std::string text;
    const json asked = firstRequest();
    for (const auto& block : asked["system"]) text += block["text"].get<std::string>();
    return text;
  }

  test::FakeMessagesApi api_;
  test::RealClaude claude_{api_, fake.claude()};
};

TEST_F(RealClaudeTest, StatusFindsItInstalledAndSignedInWithTheKey) {
  auto r = test::exchange(
      port, test::get("/v1/status", {{"Origin", kOrigin}, {"Authorization", "Bearer " + token}}),
      kRunWait);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json status = json::parse(r.body);
  EXPECT_EQ(status["claudeInstalled"], true);
  EXPECT_EQ(status["loggedIn"], true);
  EXPECT_TRUE(api_.requests().empty());  // the probes ask the model nothing
}

TEST_F(RealClaudeTest, AskStreamsTheModelsPiecesThenTheAnswer) {
  api_.answer({{"pieces", {"Hel", "lo"}}, {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}});
  auto r = post("/v1/ask", {{"prompt", "Say hello."}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto data = dataLines(r.body);
  EXPECT_EQ(eventNames(r.body), (std::vector<std::string>{"delta", "delta", "done"})) << r.body;
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["text"], "Hel");
  EXPECT_EQ(data[1]["text"], "lo");
  EXPECT_EQ(data[2]["text"], "Hello");
  EXPECT_EQ(data[2]["usage"]["input_tokens"], 7);
  EXPECT_EQ(data[2]["usage"]["output_tokens"], 2);

  // One model request: the prompt as it was typed, the paired app's default system text.
  ASSERT_EQ(api_.messageRequests().size(), 1u);
  const json asked = firstRequest();
  EXPECT_EQ(asked["stream"], true);
  EXPECT_EQ(blocksOf(asked["messages"][0])[0]["text"], "Say hello.");
  EXPECT_NE(systemText().find("You are a helpful assistant inside the app \"Demo App\"."),
            std::string::npos)
      << systemText();
}

TEST_F(RealClaudeTest, ModelSystemTextConversationAndPictureReachTheModel) {
  api_.answer({{"text", "A red dot."}});
  auto r = post("/v1/chat/completions", chatWithEverything());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "A red dot.");

  const json asked = firstRequest();
  EXPECT_TRUE(asked["model"].get<std::string>().starts_with("claude-haiku")) << asked["model"];
  EXPECT_NE(systemText().find("Answer in five words."), std::string::npos) << systemText();
  // The three turns as one message: the transcript, the new text, its picture.
  const json blocks = blocksOf(asked["messages"][0]);
  ASSERT_EQ(blocks.size(), 3u) << blocks;
  EXPECT_NE(blocks[0]["text"].get<std::string>().find(
                "<conversation>\nUser: Name a colour.\nAssistant: Blue.\n</conversation>"),
            std::string::npos);
  EXPECT_EQ(blocks[1]["text"], "And this one?");
  EXPECT_EQ(blocks[2]["type"], "image");
  EXPECT_EQ(blocks[2]["source"]["media_type"], "image/png");
  EXPECT_EQ(blocks[2]["source"]["data"], test::kPng);
}

TEST_F(RealClaudeTest, DocumentsReachTheModelAsDocumentBlocks) {
  api_.answer({{"text", "Two files."}});
  const std::string pdf = "JVBERi0xLjQKJcfsj6IKNSAw";
  auto r = post(
      "/v1/messages",
      {{"max_tokens", 100},
       {"messages",
        {{{"role", "user"},
          {"content",
           {{{"type", "document"},
             {"title", "a.pdf"},
             {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", pdf}}}},
            {{"type", "document"},
             {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", "Notes"}}}},
            {{"type", "text"}, {"text", "Compare them."}}}}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::parse(r.body)["content"][0]["text"], "Two files.");

  const json blocks = blocksOf(firstRequest()["messages"][0]);
  ASSERT_EQ(blocks.size(), 3u) << blocks;
  EXPECT_EQ(blocks[0], (json{{"type", "text"}, {"text", "Compare them."}}));
  EXPECT_EQ(
      blocks[1],
      (json{{"type", "document"},
            {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", pdf}}},
            {"title", "a.pdf"}}));
  EXPECT_EQ(
      blocks[2],
      (json{{"type", "document"},
            {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", "Notes"}}}}));
}

TEST_F(RealClaudeTest, AskWithASchemaAnswersTheValueNotTheProse) {
  // The model talks, then calls the tool Claude Code offers for the value, then talks again.
  api_.answer({{"text", "Here it is."},
               {"structured", {{"name", "Ada"}, {"born", 1815}}},
               {"content", {{{"type", "text"}, {"text", "Anything else?"}}}}});
  const json schema = {
      {"type", "object"},
      {"properties", {{"name", {{"type", "string"}}}, {"born", {{"type", "integer"}}}}},
      {"required", {"name", "born"}}};
  auto r = post("/v1/ask", {{"prompt", "Who wrote the first program?"}, {"schema", schema}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(eventNames(r.body), std::vector<std::string>{"done"}) << r.body;
  const json done = dataLines(r.body).at(0);
  EXPECT_EQ(done["structured"], (json{{"name", "Ada"}, {"born", 1815}}));
  EXPECT_EQ(json::parse(done["text"].get<std::string>()), done["structured"]);

  // Claude Code offered the schema unchanged as the input of its StructuredOutput tool.
  const json tools = firstRequest()["tools"];
  bool offered = false;
  for (const auto& tool : tools) {
    offered = offered || (tool["name"] == "StructuredOutput" && tool["input_schema"] == schema);
  }
  EXPECT_TRUE(offered) << tools;
}

TEST_F(RealClaudeTest, ProseWithoutAValueIsARunError) {
  // Claude Code asks once more for the value, then gives up.
  api_.answer({{"text", "I would rather not."}, {"sticky", true}});
  auto r = post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "Who?"}}}},
                                         {"response_format", {{"type", "json_object"}}}});
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_EQ(json::parse(r.body)["error"]["message"], std::string(kNoStructuredOutput));
  EXPECT_EQ(api_.messageRequests().size(), 2u);
}

TEST_F(RealClaudeTest, PageLeavingMidAnswerEndsTheChildAndItsRequest) {
  api_.answer({{"pieces", {"Thinking", " hard"}}, {"hold", true}});
  {
    test::LoopbackClient page(port, kRunWait);
    page.send(test::request("POST", "/v1/ask",
                            {{"Origin", kOrigin},
                             {"Content-Type", "application/json"},
                             {"Authorization", "Bearer " + token}},
                            R"({"prompt":"Think."})"));
    ASSERT_TRUE(page.readUntil("\"text\":\" hard\""));
  }
  EXPECT_TRUE(eventually([&] { return test::activeRuns(*server) == 0; }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        auto asked = api_.messageRequests();
        return asked.size() == 1 && asked[0]["ended"] == "closed";
      },
      20s))
      << api_.requests();
}

// Claude Code asks again, and its result is the second answer: the pieces the page was streamed
// must add up to it, or the page gets an error rather than a wrong answer. Whether the piece
// before the cut reaches the page at all depends on timing; either way the rule holds.
TEST_F(RealClaudeTest, AStreamCutMidwayIsAskedAgainWithoutStreaming) {
  const json cut = {{"pieces", {"Hel", "lo"}}, {"dropAfter", 1}, {"pieceDelay", 0.2}};
  const auto streamedThenEnd = [&](const std::string& second) {
    api_.answer(json::array({cut, {{"text", second}}}));
    auto r = post("/v1/ask", {{"prompt", "Say hello."}});
    EXPECT_EQ(r.status, 200) << r.raw;
    const auto data = dataLines(r.body);
    std::string streamed;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) streamed += data[i].value("text", "");
    return std::make_tuple(streamed, eventNames(r.body).back(), data.back(), r.body);
  };

  auto [streamed, end, last, body] = streamedThenEnd("Hello again");
  EXPECT_EQ(end, "done") << body;
  EXPECT_TRUE(streamed.empty() || streamed == "Hello again") << body;
  EXPECT_EQ(last["text"], "Hello again") << body;
  auto asked = api_.messageRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["ended"], "dropped");
  EXPECT_NE(asked[1]["body"].value("stream", false), true);

  std::tie(streamed, end, last, body) = streamedThenEnd("Goodbye");
  if (streamed.empty() || streamed == "Goodbye") {
    EXPECT_EQ(end, "done") << body;
    EXPECT_EQ(last["text"], "Goodbye") << body;
  } else {
    EXPECT_EQ(end, "error") << body;
    EXPECT_EQ(last["message"], std::string(kStreamNotTheAnswer)) << body;
  }
}

// ----- The app's tools -----

const json kWeatherSchema = {
    {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};

// The tool as the model was offered it, if it was.
json offeredTool(const json& request, const std::string& name) {
  for (const auto& tool : request.value("tools", json::array())) {
    if (tool["name"] == name) return tool;
  }
  return nullptr;
}

TEST_F(RealClaudeTest, TheCallGoesBackToTheAppAndItsResultReachesTheModel) {
  api_.answer({{"content",
                {{{"type", "text"}, {"text", "Let me check."}},
                 {{"type", "tool_use"},
                  {"id", "toolu_w1"},
                  {"name", "mcp__app__get_weather"},
                  {"input", {{"city", "Paris"}}}}}}});
  const json tools = {{{"type", "function"},
                       {"function",
                        {{"name", "get_weather"},
                         {"description", "Current weather for a city."},
                         {"parameters", kWeatherSchema}}}}};
  json messages = {{{"role", "user"}, {"content", "Weather in Paris?"}}};
  auto r = post("/v1/chat/completions", {{"messages", messages}, {"tools", tools}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const json choice = json::parse(r.body)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["content"], "Let me check.");
  const json call = {{"id", "toolu_w1"},
                     {"type", "function"},
                     {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}};
  EXPECT_EQ(choice["message"]["tool_calls"], json::array({call}));

  // The model was offered the tool as it was given, and Claude Code ran nothing: one request.
  auto asked = api_.messageRequests();
  ASSERT_EQ(asked.size(), 1u);
  const json offered = offeredTool(asked[0]["body"], "mcp__app__get_weather");
  EXPECT_EQ(offered["input_schema"], kWeatherSchema) << asked[0]["body"]["tools"];
  EXPECT_EQ(offered["description"], "Current weather for a city.");

  // The next request carries the call and its result; the model reads both.
  api_.answer({{"match", "Tool result for toolu_w1 (get_weather): Sunny, 21 C"},
               {"text", "It is sunny in Paris."}});
  messages.push_back(choice["message"]);
  messages.push_back({{"role", "tool"}, {"tool_call_id", "toolu_w1"}, {"content", "Sunny, 21 C"}});
  r = post("/v1/chat/completions", {{"messages", messages}, {"tools", tools}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const json answer = json::parse(r.body)["choices"][0];
  EXPECT_EQ(answer["finish_reason"], "stop");
  EXPECT_EQ(answer["message"]["content"], "It is sunny in Paris.");
  asked = api_.messageRequests();
  ASSERT_EQ(asked.size(), 2u);
  const json blocks = blocksOf(asked[1]["body"]["messages"][0]);
  ASSERT_EQ(blocks.size(), 2u) << blocks;
  EXPECT_NE(blocks[0]["text"].get<std::string>().find(
                "\nAssistant: Let me check. [called tool get_weather with {\"city\":\"Paris\"}, "
                "call id toolu_w1]\n</conversation>"),
            std::string::npos)
      << blocks[0]["text"];
  EXPECT_EQ(blocks[1]["text"], "Tool result for toolu_w1 (get_weather): Sunny, 21 C");
}

TEST_F(RealClaudeTest, ALongNameIsOfferedShortAndTheChoiceAsAnInstruction) {
  // Claude Code would offer it as mcp__app__ and all 64 characters, which the API refuses.
  const std::string name(64, 'n');
  const std::string listed = name.substr(0, 52) + "_0";
  api_.answer({{"content",
                {{{"type", "tool_use"},
                  {"id", "toolu_n1"},
                  {"name", "mcp__app__" + listed},
                  {"input", json::object()}}}}});
  auto r =
      post("/v1/messages", {{"max_tokens", 100},
                            {"stream", true},
                            {"tools", {{{"name", name}, {"input_schema", {{"type", "object"}}}}}},
                            {"tool_choice", {{"type", "tool"}, {"name", name}}},
                            {"messages", {{{"role", "user"}, {"content", "Go."}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto events = eventNames(r.body);
  const auto data = dataLines(r.body);
  ASSERT_EQ(events.size(), 6u) << r.body;
  EXPECT_EQ(events[1], "content_block_start");
  EXPECT_EQ(
      data[1]["content_block"],
      (json{{"type", "tool_use"}, {"id", "toolu_n1"}, {"name", name}, {"input", json::object()}}));
  EXPECT_EQ(data[2]["delta"], (json{{"type", "input_json_delta"}, {"partial_json", "{}"}}));
  EXPECT_EQ(data[4]["delta"]["stop_reason"], "tool_use");

  const json asked = firstRequest();
  EXPECT_FALSE(offeredTool(asked, "mcp__app__" + listed).is_null()) << asked["tools"];
  EXPECT_NE(systemText().find("Answer this message by calling the tool mcp__app__" + listed + "."),
            std::string::npos)
      << systemText();
}

TEST_F(RealClaudeTest, ACallThatTheUsersSettingsAllowIsStillNotRunHere) {
  // An allow rule of the user's own lets Claude Code pass the call to the tool's server, which
  // is the run itself: it answers that the tool does not run here, and the run ends there.
  std::filesystem::create_directories(fake.home() + "/.claude");
  test::writeFile(fake.home() + "/.claude/settings.json",
                  R"({"permissions":{"allow":["mcp__app__get_weather","mcp__app"]}})");
  api_.answer({{"content",
                {{{"type", "tool_use"},
                  {"id", "toolu_a1"},
                  {"name", "mcp__app__get_weather"},
                  {"input", {{"city", "Oslo"}}}}}}});
  auto r = post("/v1/messages",
                {{"max_tokens", 100},
                 {"tools", {{{"name", "get_weather"}, {"input_schema", kWeatherSchema}}}},
                 {"messages", {{{"role", "user"}, {"content", "Weather in Oslo?"}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const json message = json::parse(r.body);
  EXPECT_EQ(message["stop_reason"], "tool_use");
  EXPECT_EQ(message["content"], json::array({{{"type", "tool_use"},
                                              {"id", "toolu_a1"},
                                              {"name", "get_weather"},
                                              {"input", {{"city", "Oslo"}}}}}));
  EXPECT_EQ(api_.messageRequests().size(), 1u);
}

// The model service's errors as each route gives them to the page.
struct ServiceError {
  std::string name;
  int status;        // the service's answer
  std::string path;  // the route the page asked
  bool stream;
  std::string expect;  // in the page's error message
};

class RealClaudeErrors : public RealClaudeTest,
                         public ::testing::WithParamInterface<ServiceError> {};

TEST_P(RealClaudeErrors, ReachThePageAsARunError) {
  const auto& c = GetParam();
  api_.answer({{"status", c.status}, {"sticky", true}, {"headers", {{"retry-after", "0"}}}});
  json body = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"stream", c.stream}};
  if (c.path == "/v1/ask") body = {{"prompt", "Hi"}};
  auto r = post(c.path, body);
  std::string message;
  if (!c.stream) {
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(*r.header("x-should-retry"), "false");
    message = json::parse(r.body)["error"]["message"];
  } else if (c.path == "/v1/messages") {
    EXPECT_EQ(eventNames(r.body).back(), "error") << r.body;
    message = dataLines(r.body).back()["error"]["message"];
  } else {
    EXPECT_EQ(eventNames(r.body), std::vector<std::string>{"error"}) << r.body;
    const json error = dataLines(r.body).back();
    EXPECT_EQ(error["code"], "claude_error");
    message = error["message"];
  }
  EXPECT_NE(message.find("API Error"), std::string::npos) << message;
  EXPECT_NE(message.find(c.expect), std::string::npos) << message;
  EXPECT_EQ(api_.messageRequests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, RealClaudeErrors,
    ::testing::Values(ServiceError{"KeyRefused", 401, "/v1/ask", true, "401"},
                      ServiceError{"RateLimited", 429, "/v1/chat/completions", false, "429"},
                      ServiceError{"Overloaded", 529, "/v1/messages", true, "529"}),
    [](const auto& test) { return test.param.name; });

json weatherRequest() {
  return {{"messages", {{{"role", "user"}, {"content", "Weather in Paris?"}}}},
          {"tools",
           {{{"type", "function"},
             {"function",
              {{"name", "get_weather"},
               {"description", "Current weather for a city."},
               {"parameters", kWeatherSchema}}}}}}};
}

// The same request twice: the first starts Claude Code cold, the second is handed to the warm
// spare that started after it, its system text and schema through an initialize control
// request, and the app's tools through the server the run sets up after them. What the model is
// asked and what the page gets must not tell the two apart; if Claude Code stopped taking those
// options on its input, the second request would differ.
struct WarmCase {
  std::string name;
  std::string path;
  json body;
  json answer;  // what the stand-in answers both
};

class RealClaudeWarm : public RealClaudeTest, public ::testing::WithParamInterface<WarmCase> {
 protected:
  void installHooks(VantorelServer& s) override { s.warmSpares = 1; }
};

TEST_P(RealClaudeWarm, AnswersAsTheColdRunDid) {
  const auto& c = GetParam();
  json answer = c.answer;
  answer["sticky"] = true;
  api_.answer(answer);
  auto cold = post(c.path, c.body);
  ASSERT_EQ(cold.status, 200) << cold.raw;
  auto spares = server->spares();
  ASSERT_TRUE(eventually([&] { return spares->waiting().size() == 1; }, kRunWait));
  const pid_t spare = spares->waiting()[0];

  auto warm = post(c.path, c.body);
  ASSERT_EQ(warm.status, 200) << warm.raw;
  if (c.path == "/v1/ask") {
    EXPECT_EQ(warm.body, cold.body);
  } else {
    EXPECT_EQ(json::parse(warm.body)["choices"], json::parse(cold.body)["choices"]);
  }
  // Taken, not given up: it is gone and another waits.
  EXPECT_TRUE(eventually(
      [&] {
        auto pids = spares->waiting();
        return pids.size() == 1 && pids[0] != spare && test::processGone(spare);
      },
      kRunWait));

  auto asked = api_.messageRequests();
  ASSERT_EQ(asked.size(), 2u);
  json first = asked[0]["body"], second = asked[1]["body"];
  for (json* body : {&first, &second}) body->erase("metadata");  // names the session
  EXPECT_EQ(second, first);
}

INSTANTIATE_TEST_SUITE_P(RealClaude, RealClaudeWarm,
                         ::testing::Values(WarmCase{"TheAppsSystemText",
                                                    "/v1/ask",
                                                    {{"prompt", "/hello"}},
                                                    {{"pieces", {"Hel", "lo"}}}},
                                           WarmCase{"ModelSystemTextConversationAndPicture",
                                                    "/v1/chat/completions",
                                                    chatWithEverything(),
                                                    {{"text", "A red dot."}}},
                                           WarmCase{
                                               "Schema",
                                               "/v1/ask",
                                               {{"prompt", "Who?"},
                                                {"schema",
                                                 {{"type", "object"},
                                                  {"properties", {{"name", {{"type", "string"}}}}},
                                                  {"required", {"name"}}}}},
                                               {{"structured", {{"name", "Ada"}}}}},
                                           WarmCase{"ToolCall",
                                                    "/v1/chat/completions",
                                                    weatherRequest(),
                                                    {{"content",
                                                      {{{"type", "tool_use"},
                                                        {"id", "toolu_w1"},
                                                        {"name", "mcp__app__get_weather"},
                                                        {"input", {{"city", "Paris"}}}}}}}}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace vantorel
