// The app's tools in the OpenAI and Anthropic shapes, without sockets: tools, tool_choice and
// earlier calls and results read into a prompt, the limits named by the refusals, and the
// model's calls written as each API streams and answers them.
#include "http/HTTPError.h"
#include "server/AnthropicMessages.h"
#include "server/Dialect.h"
#include "server/OpenAIChat.h"
#include "server/Tools.h"
#include "support/EventStream.h"
#include "support/Pictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;
using test::dataLines;
using test::eventNames;

const json kSchema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};

json openAITool(const std::string& name, const json& parameters = kSchema) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "Weather."}, {"parameters", parameters}}}};
}
json anthropicTool(const std::string& name, const json& schema = kSchema) {
  return {{"name", name}, {"description", "Weather."}, {"input_schema", schema}};
}

// ----- Requests -----

TEST(OpenAITools, ToolsChoiceCallsAndResultsBecomeThePrompt) {
  json body = {
      {"tools", {openAITool("get_weather"), openAITool("get_time", nullptr)}},
      {"tool_choice", {{"type", "function"}, {"function", {{"name", "get_weather"}}}}},
      {"parallel_tool_calls", false},
      {"messages",
       {{{"role", "user"}, {"content", "Weather in Paris and Rome?"}},
        {{"role", "assistant"},
         {"tool_calls",
          {{{"id", "call_1"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", "{ \"city\": \"Paris\" }"}}}},
           {{"id", "call_2"},
            {"type", "function"},
            {"function", {{"name", "get_weather"}, {"arguments", "not json"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "Sunny"}},
        {{"role", "tool"},
         {"tool_call_id", "call_2"},
         {"content", {{{"type", "text"}, {"text", "Rain"}}}}}}}};
  const Prompt prompt = openAIChatCallOf(body).prompt;
  ASSERT_EQ(prompt.tools.size(), 2u);
  EXPECT_EQ(prompt.tools[0].name, "get_weather");
  EXPECT_EQ(prompt.tools[0].description, "Weather.");
  EXPECT_EQ(json::parse(prompt.tools[0].schema), kSchema);
  // A tool without parameters takes an object without members.
  EXPECT_EQ(json::parse(prompt.tools[1].schema),
            (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(prompt.toolChoice.mode, ToolChoice::Mode::named);
  EXPECT_EQ(prompt.toolChoice.name, "get_weather");
  EXPECT_TRUE(prompt.toolChoice.oneCall);

  ASSERT_EQ(prompt.earlier.size(), 2u);
  const auto& calls = prompt.earlier[1].calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].arguments, R"({"city":"Paris"})");  // compact, as the transcript shows it
  EXPECT_EQ(calls[1].arguments, "not json");             // as the app gave it
  // The tool messages after the call are the last turn, the prompt.
  EXPECT_EQ(prompt.text, "");
  ASSERT_EQ(prompt.results.size(), 2u);
  EXPECT_EQ(prompt.results[0].callId, "call_1");
  EXPECT_EQ(prompt.results[0].text, "Sunny");
  EXPECT_EQ(prompt.results[1].text, "Rain");
}

TEST(AnthropicTools, ToolsChoiceCallsAndResultsBecomeThePrompt) {
  json body = {
      {"tools", {anthropicTool("get_weather")}},
      {"tool_choice", {{"type", "any"}, {"disable_parallel_tool_use", true}}},
      {"messages",
       {{{"role", "user"}, {"content", "Weather in Paris?"}},
        {{"role", "assistant"},
         {"content",
          {{{"type", "text"}, {"text", "Checking."}},
           {{"type", "tool_use"},
            {"id", "toolu_1"},
            {"name", "get_weather"},
            {"input", {{"city", "Paris"}}}}}}},
        {{"role", "user"},
         {"content",
          {{{"type", "tool_result"},
            {"tool_use_id", "toolu_1"},
            {"is_error", true},
            {"content",
             {{{"type", "text"}, {"text", "Service"}}, {{"type", "text"}, {"text", "down"}}}}},
           {{"type", "text"}, {"text", "Try again?"}}}}}}}};
  const Prompt prompt = anthropicCallOf(body).prompt;
  ASSERT_EQ(prompt.tools.size(), 1u);
  EXPECT_EQ(prompt.toolChoice.mode, ToolChoice::Mode::any);
  EXPECT_TRUE(prompt.toolChoice.oneCall);
  ASSERT_EQ(prompt.earlier.size(), 2u);
  EXPECT_EQ(prompt.earlier[1].text, "Checking.");
  ASSERT_EQ(prompt.earlier[1].calls.size(), 1u);
  EXPECT_EQ(prompt.earlier[1].calls[0].arguments, R"({"city":"Paris"})");
  ASSERT_EQ(prompt.results.size(), 1u);
  EXPECT_TRUE(prompt.results[0].error);
  EXPECT_EQ(prompt.results[0].text, "Service\n\ndown");
  EXPECT_EQ(prompt.text, "Try again?");
}

TEST(Tools, ChoiceNoneOffersNoToolsButKeepsTheConversation) {
  json openAI = {{"tools", {openAITool("get_weather")}},
                 {"tool_choice", "none"},
                 {"messages",
                  {{{"role", "assistant"},
                    {"content", nullptr},
                    {"tool_calls",
                     {{{"id", "c"},
                       {"type", "function"},
                       {"function", {{"name", "get_weather"}, {"arguments", "{}"}}}}}}},
                   {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "Sunny"}}}}};
  const Prompt fromOpenAI = openAIChatCallOf(openAI).prompt;
  EXPECT_TRUE(fromOpenAI.tools.empty());
  EXPECT_EQ(fromOpenAI.earlier.at(0).calls.size(), 1u);
  EXPECT_EQ(fromOpenAI.results.size(), 1u);

  json anthropic = {{"tools", {anthropicTool("get_weather")}},
                    {"tool_choice", {{"type", "none"}}},
                    {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
  const Prompt fromAnthropic = anthropicCallOf(anthropic).prompt;
  EXPECT_TRUE(fromAnthropic.tools.empty());
  EXPECT_TRUE(fromAnthropic.plain());
}

// The Anthropic client's tool loop keeps its conversation in a message thread of the service
// and sends only what is new; a turn that continues one gets the refusal after which the client
// sends the whole conversation again.
TEST(AnthropicTools, ATurnThatContinuesAThreadIsToldItIsLost) {
  json create = {{"thread", {{"type", "create"}}},
                 {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
  EXPECT_EQ(anthropicCallOf(create).prompt.text, "Hi");
  json next = {
      {"thread", {{"type", "continue"}, {"previous_message_id", "msg_1"}}},
      {"messages",
       {{{"role", "user"},
         {"content", {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}}}}}}}};
  try {
    anthropicCallOf(next);
    FAIL() << "a continued thread was taken";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 404);
    const json answer = json::parse(errorBody(Dialect::anthropic, e));
    EXPECT_EQ(answer["error"]["type"], "not_found_error");
    EXPECT_EQ(answer["error"]["details"], (json{{"error_code", "thread_not_found"}}));
  }
}

struct ToolBodyCase {
  std::string name;
  json body;          // the messages are added
  std::string param;  // the member the refusal names, or "ok"
};

void PrintTo(const ToolBodyCase& c, std::ostream* os) {
  *os << c.name;
}

template <class Read>
std::string outcomeOf(Read read, json body) {
  try {
    read(body);
    return "ok";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_FALSE(e.message.empty());
    return e.param;
  }
}

enum class Api { openAI, anthropic };

json manyTools(std::size_t n, Api api, const json& schema = kSchema) {
  json tools = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "t" + std::to_string(i);
    tools.push_back(api == Api::openAI ? openAITool(name, schema) : anthropicTool(name, schema));
  }
  return tools;
}

// An object schema of about this many bytes of compact JSON text.
json schemaOfSize(std::size_t bytes) {
  return {{"type", "object"}, {"description", std::string(bytes - 40, 'x')}};
}

const json kUser = {{"role", "user"}, {"content", "Hi"}};

class OpenAIToolBodies : public ::testing::TestWithParam<ToolBodyCase> {};

TEST_P(OpenAIToolBodies, AcceptOrNameTheMember) {
  json body = GetParam().body;
  if (!body.contains("messages")) body["messages"] = json::array({kUser});
  EXPECT_EQ(outcomeOf([](json& b) { openAIChatCallOf(b); }, body), GetParam().param);
}

json withCall(const json& call) {
  return json::array({kUser, {{"role", "assistant"}, {"tool_calls", {call}}}, kUser});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIToolBodies,
    ::testing::Values(
        ToolBodyCase{"NameOf64", json{{"tools", {openAITool(std::string(64, 'a'))}}}, "ok"},
        ToolBodyCase{"AllTheTools", json{{"tools", manyTools(kMaxTools, Api::openAI)}}, "ok"},
        ToolBodyCase{"AutoWithoutTools", json{{"tool_choice", "auto"}}, "ok"},
        ToolBodyCase{"SchemaAtItsLimit",
                     json{{"tools", {openAITool("t", schemaOfSize(kMaxToolSchemaBytes))}}}, "ok"},
        ToolBodyCase{"NotAList", json{{"tools", {{"type", "function"}}}}, "tools"},
        ToolBodyCase{"OtherType", json{{"tools", {{{"type", "custom"}, {"custom", {}}}}}},
                     "tools[0].type"},
        ToolBodyCase{"NameWithSpace", json{{"tools", {openAITool("get weather")}}},
                     "tools[0].function.name"},
        ToolBodyCase{"NameOf65", json{{"tools", {openAITool(std::string(65, 'a'))}}},
                     "tools[0].function.name"},
        ToolBodyCase{
            "DescriptionNumber",
            json{{"tools",
                  {{{"type", "function"}, {"function", {{"name", "t"}, {"description", 3}}}}}}},
            "tools[0].function.description"},
        ToolBodyCase{"SchemaOfAString", json{{"tools", {openAITool("t", {{"type", "string"}})}}},
                     "tools[0].function.parameters.type"},
        ToolBodyCase{"SchemaNotAnObject", json{{"tools", {openAITool("t", json::array())}}},
                     "tools[0].function.parameters"},
        ToolBodyCase{"PropertiesList",
                     json{{"tools", {openAITool("t", {{"type", "object"}, {"properties", {1}}})}}},
                     "tools[0].function.parameters.properties"},
        ToolBodyCase{"RequiredText",
                     json{{"tools", {openAITool("t", {{"type", "object"}, {"required", "city"}})}}},
                     "tools[0].function.parameters.required"},
        ToolBodyCase{"SchemaPastItsLimit",
                     json{{"tools", {openAITool("t", schemaOfSize(kMaxToolSchemaBytes + 100))}}},
                     "tools[0].function.parameters"},
        ToolBodyCase{"NameTwice", json{{"tools", {openAITool("t"), openAITool("t")}}},
                     "tools[1].function.name"},
        ToolBodyCase{"OneTooMany", json{{"tools", manyTools(kMaxTools + 1, Api::openAI)}}, "tools"},
        ToolBodyCase{"PastTheTotal",
                     json{{"tools", manyTools(kMaxToolsBytes / kMaxToolSchemaBytes + 1, Api::openAI,
                                              schemaOfSize(kMaxToolSchemaBytes))}},
                     "tools"},
        ToolBodyCase{"ChoiceOfAnotherTool",
                     json{{"tools", {openAITool("t")}},
                          {"tool_choice", {{"type", "function"}, {"function", {{"name", "u"}}}}}},
                     "tool_choice.function.name"},
        ToolBodyCase{"ChoiceUnknown", json{{"tool_choice", "sometimes"}}, "tool_choice"},
        ToolBodyCase{"RequiredWithoutTools", json{{"tool_choice", "required"}}, "tool_choice"},
        ToolBodyCase{"ParallelText", json{{"parallel_tool_calls", "no"}}, "parallel_tool_calls"},
        ToolBodyCase{
            "FunctionCall",
            json{{"messages",
                  {kUser,
                   {{"role", "assistant"}, {"content", "x"}, {"function_call", {{"name", "f"}}}},
                   kUser}}},
            "messages[1].function_call"},
        ToolBodyCase{"CallsNotAList",
                     json{{"messages",
                           {kUser, {{"role", "assistant"}, {"tool_calls", {{"id", "c"}}}}, kUser}}},
                     "messages[1].tool_calls"},
        ToolBodyCase{"CallWithoutId", json{{"messages", withCall({{"function", {}}})}},
                     "messages[1].tool_calls[0].id"},
        ToolBodyCase{
            "ArgumentsAnObject",
            json{{"messages",
                  withCall({{"id", "c"}, {"function", {{"name", "t"}, {"arguments", {}}}}})}},
            "messages[1].tool_calls[0].function.arguments"},
        ToolBodyCase{
            "CallOfABadName",
            json{{"messages",
                  withCall({{"id", "c"}, {"function", {{"name", "a b"}, {"arguments", ""}}}})}},
            "messages[1].tool_calls[0].function.name"},
        ToolBodyCase{
            "ResultWithPicture",
            json{{"messages",
                  {{{"role", "tool"},
                    {"tool_call_id", "c"},
                    {"content",
                     {{{"type", "image_url"},
                       {"image_url",
                        {{"url", std::string("data:image/png;base64,") + test::kPng}}}}}}}}}},
            "messages[0].content[0]"},
        ToolBodyCase{"FunctionRole",
                     json{{"messages", {kUser, {{"role", "function"}, {"content", "x"}}, kUser}}},
                     "messages[1].role"}),
    [](const auto& test) { return test.param.name; });

class AnthropicToolBodies : public ::testing::TestWithParam<ToolBodyCase> {};

TEST_P(AnthropicToolBodies, AcceptOrNameTheMember) {
  json body = GetParam().body;
  if (!body.contains("messages")) body["messages"] = json::array({kUser});
  EXPECT_EQ(outcomeOf([](json& b) { anthropicCallOf(b); }, body), GetParam().param);
}

json userBlocks(const json& blocks) {
  return json::array({{{"role", "user"}, {"content", blocks}}});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicToolBodies,
    ::testing::Values(
        ToolBodyCase{"CustomType", json{{"tools", {{{"type", "custom"}, {"name", "t"}}}}}, "ok"},
        ToolBodyCase{
            "ResultOnly",
            json{{"messages", userBlocks({{{"type", "tool_result"}, {"tool_use_id", "t"}}})}},
            "ok"},
        ToolBodyCase{"ServerTool",
                     json{{"tools", {{{"type", "web_search_20250305"}, {"name", "web_search"}}}}},
                     "tools.0.type"},
        ToolBodyCase{"NameWithDot", json{{"tools", {anthropicTool("get.weather")}}},
                     "tools.0.name"},
        ToolBodyCase{"SchemaOfAList", json{{"tools", {anthropicTool("t", {{"type", "array"}})}}},
                     "tools.0.input_schema.type"},
        ToolBodyCase{"NameTwice", json{{"tools", {anthropicTool("t"), anthropicTool("t")}}},
                     "tools.1.name"},
        ToolBodyCase{"OneTooMany", json{{"tools", manyTools(kMaxTools + 1, Api::anthropic)}},
                     "tools"},
        ToolBodyCase{"ChoiceUnknown", json{{"tool_choice", {{"type", "maybe"}}}},
                     "tool_choice.type"},
        ToolBodyCase{"ChoiceOfAnotherTool",
                     json{{"tools", {anthropicTool("t")}},
                          {"tool_choice", {{"type", "tool"}, {"name", "u"}}}},
                     "tool_choice.name"},
        ToolBodyCase{"AnyWithoutTools", json{{"tool_choice", {{"type", "any"}}}}, "tool_choice"},
        ToolBodyCase{
            "ParallelText",
            json{{"tools", {anthropicTool("t")}},
                 {"tool_choice", {{"type", "auto"}, {"disable_parallel_tool_use", "yes"}}}},
            "tool_choice.disable_parallel_tool_use"},
        ToolBodyCase{"CallFromTheUser",
                     json{{"messages", userBlocks({{{"type", "tool_use"}, {"id", "t"}}})}},
                     "messages.0.content.0"},
        ToolBodyCase{
            "InputNotAnObject",
            json{{"messages",
                  {kUser,
                   {{"role", "assistant"},
                    {"content",
                     {{{"type", "tool_use"}, {"id", "t"}, {"name", "t"}, {"input", "x"}}}}},
                   kUser}}},
            "messages.1.content.0.input"},
        ToolBodyCase{"ResultFromTheAssistant",
                     json{{"messages",
                           {kUser,
                            {{"role", "assistant"},
                             {"content", {{{"type", "tool_result"}, {"tool_use_id", "t"}}}}},
                            kUser}}},
                     "messages.1.content.0"},
        ToolBodyCase{"ResultWithoutId",
                     json{{"messages", userBlocks({{{"type", "tool_result"}, {"content", "x"}}})}},
                     "messages.0.content.0.tool_use_id"},
        ToolBodyCase{"ResultWithPicture",
                     json{{"messages", userBlocks({{{"type", "tool_result"},
                                                    {"tool_use_id", "t"},
                                                    {"content", {{{"type", "image"}}}}}})}},
                     "messages.0.content.0.content.0.type"},
        ToolBodyCase{"ErrorFlagText",
                     json{{"messages", userBlocks({{{"type", "tool_result"},
                                                    {"tool_use_id", "t"},
                                                    {"is_error", "yes"}}})}},
                     "messages.0.content.0.is_error"}),
    [](const auto& test) { return test.param.name; });

// ----- Answers -----

const json kCalls = {
    {"calls",
     {{{"id", "toolu_1"}, {"name", "get_weather"}, {"arguments", R"({"city":"P"})"}},
      {{"id", "toolu_2"}, {"name", "get_time"}, {"arguments", "{}"}}}}};
json doneWith(const std::string& text) {
  return {{"text", text},
          {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}},
          {"toolCalls", kCalls["calls"]}};
}

TEST(OpenAIChatWriter, StreamsEachCallAsItsIdAndNameThenItsArguments) {
  OpenAIChatWriter writer("c", 1, "haiku", false);
  std::string stream = writer.opening();
  stream += writer.event("delta", {{"text", "Checking."}});
  stream += writer.event("tool_calls", kCalls);
  stream += writer.event("done", doneWith("Checking."));
  auto chunks = dataLines(stream);
  ASSERT_EQ(chunks.size(), 8u) << stream;
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "Checking.");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["tool_calls"],
            json::parse(R"([{"index":0,"id":"toolu_1","type":"function",
              "function":{"name":"get_weather","arguments":""}}])"));
  EXPECT_EQ(chunks[3]["choices"][0]["delta"]["tool_calls"],
            json::parse(R"([{"index":0,"function":{"arguments":"{\"city\":\"P\"}"}}])"));
  EXPECT_EQ(chunks[4]["choices"][0]["delta"]["tool_calls"][0]["index"], 1);
  EXPECT_EQ(chunks[4]["choices"][0]["delta"]["tool_calls"][0]["id"], "toolu_2");
  EXPECT_EQ(chunks[5]["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(chunks[6]["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(chunks[7], "[DONE]");
}

TEST(OpenAIChatWriter, OneCompletionHoldsTheCallsAndNoContentWithoutText) {
  OpenAIChatWriter writer("c", 1, "haiku", false);
  const json choice = json::parse(writer.single(doneWith("")))["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["content"], nullptr);
  EXPECT_EQ(choice["message"]["tool_calls"],
            json::parse(R"([{"id":"toolu_1","type":"function","function":{"name":"get_weather",
              "arguments":"{\"city\":\"P\"}"}},{"id":"toolu_2","type":"function",
              "function":{"name":"get_time","arguments":"{}"}}])"));
  EXPECT_EQ(json::parse(writer.single(doneWith("Checking.")))["choices"][0]["message"]["content"],
            "Checking.");
}

TEST(AnthropicMessagesWriter, StreamsTextThenEachCallAsABlockOfItsOwn) {
  AnthropicMessagesWriter writer("msg_1", "haiku");
  std::string stream = writer.opening();
  stream += writer.event("delta", {{"text", "Checking."}});
  stream += writer.event("tool_calls", kCalls);
  stream += writer.event("done", doneWith("Checking."));
  EXPECT_EQ(
      eventNames(stream),
      (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                "content_block_stop", "content_block_start", "content_block_delta",
                                "content_block_stop", "content_block_start", "content_block_delta",
                                "content_block_stop", "message_delta", "message_stop"}))
      << stream;
  auto data = dataLines(stream);
  EXPECT_EQ(data[3]["index"], 0);
  EXPECT_EQ(data[4]["index"], 1);
  EXPECT_EQ(data[4]["content_block"],
            json::parse(R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}})"));
  EXPECT_EQ(data[5]["delta"],
            json::parse(R"({"type":"input_json_delta","partial_json":"{\"city\":\"P\"}"})"));
  EXPECT_EQ(data[7]["index"], 2);
  EXPECT_EQ(data[10]["delta"]["stop_reason"], "tool_use");
}

TEST(AnthropicMessagesWriter, AnAnswerOfCallsAloneHasNoTextBlock) {
  AnthropicMessagesWriter streamed("msg_1", "haiku");
  std::string stream = streamed.opening();
  stream += streamed.event("tool_calls", kCalls);
  stream += streamed.event("done", doneWith(""));
  auto data = dataLines(stream);
  ASSERT_EQ(data.size(), 9u) << stream;
  EXPECT_EQ(data[1]["index"], 0);
  EXPECT_EQ(data[1]["content_block"]["type"], "tool_use");

  AnthropicMessagesWriter single("msg_2", "haiku");
  const json message = json::parse(single.single(doneWith("")));
  EXPECT_EQ(message["stop_reason"], "tool_use");
  EXPECT_EQ(message["content"],
            json::parse(R"([{"type":"tool_use","id":"toolu_1","name":"get_weather",
              "input":{"city":"P"}},{"type":"tool_use","id":"toolu_2","name":"get_time",
              "input":{}}])"));
  // An empty answer without calls still has its one text block.
  AnthropicMessagesWriter empty("msg_3", "haiku");
  std::string nothing = empty.opening();
  nothing += empty.event("done", {{"text", ""}});
  EXPECT_EQ(eventNames(nothing),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_stop",
                                      "message_delta", "message_stop"}));
}

}  // namespace
}  // namespace vantorel
