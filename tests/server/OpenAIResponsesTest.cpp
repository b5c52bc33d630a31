// The Responses API's shape without sockets: the input items, instructions, tools (namespaces
// too), tool choice and text format read into a prompt; what is refused, naming the member, and
// what is accepted and ignored; and a run's events as the typed stream and as one response.
#include "http/HTTPError.h"
#include "server/Dialect.h"
#include "server/OpenAIResponses.h"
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
const std::string kPdf = "JVBERi0xLjQKJcfsj6IKNSAw";

json function(const std::string& name) {
  return {{"type", "function"},
          {"name", name},
          {"description", "Weather."},
          {"parameters", kSchema},
          {"strict", false}};
}

json text(const std::string& kind, const std::string& words) {
  return {{"type", kind}, {"text", words}};
}

json message(const std::string& role, json content) {
  return {{"type", "message"}, {"role", role}, {"content", std::move(content)}};
}

// ----- Requests -----

// Every kind of item, as a client sends a conversation that called a tool.
TEST(OpenAIResponses, InputItemsToolsAndFormatBecomeThePrompt) {
  json body = {
      {"model", "sonnet"},
      {"instructions", "Be brief."},
      {"input",
       {message("developer", {text("input_text", "Use metric units.")}),
        {{"role", "user"},  // a message may leave out its type
         {"content",
          {text("input_text", "Weather where this was taken?"),
           {{"type", "input_image"},
            {"image_url", std::string("data:image/png;base64,") + test::kPng},
            {"detail", "auto"}},
           {{"type", "input_file"},
            {"filename", "trip.pdf"},
            {"file_data", "data:application/pdf;base64," + kPdf}}}}},
        message("assistant", {text("output_text", "Let me check.")}),
        {{"type", "function_call"},
         {"id", "fc_1"},
         {"call_id", "call_1"},
         {"name", "get_weather"},
         {"arguments", "{ \"city\": \"Paris\" }"}},
        {{"type", "function_call"},
         {"call_id", "call_2"},
         {"namespace", "agents"},
         {"name", "spawn"},
         {"arguments", "{}"}},
        {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "Sunny"}},
        {{"type", "function_call_output"},
         {"call_id", "call_2"},
         {"output", {text("input_text", "Spawned")}}}}},
      {"tools",
       {function("get_weather"),
        {{"type", "namespace"},
         {"name", "agents"},
         {"description", "Sub-agents."},
         {"tools", {function("spawn")}}},
        {{"type", "web_search"}, {"external_web_access", false}}}},
      {"tool_choice", {{"type", "function"}, {"name", "get_weather"}}},
      {"parallel_tool_calls", false},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "w"}, {"schema", kSchema}}}}}};
  const OpenAIResponsesCall call = openAIResponsesCallOf(body);
  const Prompt& prompt = call.prompt;
  EXPECT_FALSE(call.stream);
  EXPECT_EQ(prompt.model, "sonnet");
  EXPECT_EQ(prompt.system, "Be brief.\n\nUse metric units.");
  ASSERT_TRUE(prompt.schema);
  EXPECT_EQ(json::parse(*prompt.schema), kSchema);

  // The hosted web_search is left out; the namespace's tool is offered under one name.
  ASSERT_EQ(prompt.tools.size(), 2u);
  EXPECT_EQ(prompt.tools[0].name, "get_weather");
  EXPECT_EQ(prompt.tools[1].name, "agents__spawn");
  ASSERT_EQ(call.namespaces.count("agents__spawn"), 1u);
  EXPECT_EQ(call.namespaces.at("agents__spawn").space, "agents");
  EXPECT_EQ(call.namespaces.at("agents__spawn").name, "spawn");
  EXPECT_EQ(prompt.toolChoice.mode, ToolChoice::Mode::named);
  EXPECT_TRUE(prompt.toolChoice.oneCall);

  ASSERT_EQ(prompt.earlier.size(), 2u);
  EXPECT_EQ(prompt.earlier[0].text, "Weather where this was taken?");
  EXPECT_EQ(prompt.earlier[0].images.size(), 1u);
  ASSERT_EQ(prompt.earlier[0].documents.size(), 1u);
  EXPECT_EQ(prompt.earlier[0].documents[0].title, "trip.pdf");
  // The calls join the assistant's message before them.
  const PromptTurn& assistant = prompt.earlier[1];
  EXPECT_EQ(assistant.role, PromptTurn::Role::assistant);
  EXPECT_EQ(assistant.text, "Let me check.");
  ASSERT_EQ(assistant.calls.size(), 2u);
  EXPECT_EQ(assistant.calls[0].arguments, R"({"city":"Paris"})");
  EXPECT_EQ(assistant.calls[1].name, "agents__spawn");
  // The outputs after the calls are the last turn.
  ASSERT_EQ(prompt.results.size(), 2u);
  EXPECT_EQ(prompt.results[0].callId, "call_1");
  EXPECT_EQ(prompt.results[1].text, "Spawned");
  EXPECT_EQ(prompt.text, "");
}

TEST(OpenAIResponses, AStringInputIsOneUserMessage) {
  json body = {{"input", "Say hello"}, {"stream", true}, {"tool_choice", "none"}};
  const OpenAIResponsesCall call = openAIResponsesCallOf(body);
  EXPECT_TRUE(call.stream);
  EXPECT_EQ(call.prompt.text, "Say hello");
  EXPECT_TRUE(call.prompt.plain());
  EXPECT_FALSE(call.prompt.model);
}

struct BodyCase {
  std::string name;
  json body;          // "input" is added when it has none
  std::string param;  // the member the refusal names, or "ok"
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class ResponsesBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ResponsesBodies, AcceptOrNameTheMember) {
  json body = GetParam().body;
  if (!body.contains("input")) body["input"] = "Hi";
  std::string outcome = "ok";
  try {
    openAIResponsesCallOf(body);
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_FALSE(e.message.empty());
    outcome = e.param;
  }
  EXPECT_EQ(outcome, GetParam().param);
}

const json kUser = message("user", "Hi");

json items(std::initializer_list<json> list) {
  return json(list);
}

json userPart(json part) {
  return items({message("user", json::array({std::move(part)}))});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesBodies,
    ::testing::Values(
        BodyCase{"IgnoredKnobs",
                 json{{"temperature", 0.2},
                      {"top_p", 1},
                      {"max_output_tokens", 100},
                      {"reasoning", {{"effort", "high"}, {"summary", "auto"}}},
                      {"include", {"reasoning.encrypted_content"}},
                      {"store", true},
                      {"prompt_cache_key", "k"},
                      {"metadata", {{"a", "b"}}},
                      {"user", "u"},
                      {"service_tier", "auto"},
                      {"truncation", "auto"},
                      {"client_metadata", {{"x", "y"}}},
                      {"background", false}},
                 "ok"},
        BodyCase{"HostedToolsLeftOut",
                 json{{"tools",
                       {{{"type", "web_search_preview"}},
                        {{"type", "file_search"}, {"vector_store_ids", {"v"}}},
                        {{"type", "code_interpreter"}, {"container", {{"type", "auto"}}}}}}},
                 "ok"},
        BodyCase{"JsonObjectFormat", json{{"text", {{"format", {{"type", "json_object"}}}}}}, "ok"},
        BodyCase{"TextFormat",
                 json{{"text", {{"format", {{"type", "text"}}}, {"verbosity", "low"}}}}, "ok"},
        BodyCase{"PreviousResponse", json{{"previous_response_id", "resp_1"}},
                 "previous_response_id"},
        BodyCase{"Conversation", json{{"conversation", "conv_1"}}, "conversation"},
        BodyCase{"Background", json{{"background", true}}, "background"},
        BodyCase{"StoredPrompt", json{{"prompt", {{"id", "pmpt_1"}}}}, "prompt"},
        BodyCase{"NoInput", json{{"input", nullptr}}, "input"},
        BodyCase{"EmptyInput", json{{"input", json::array()}}, "input"},
        BodyCase{"InputNumber", json{{"input", 3}}, "input"},
        BodyCase{
            "ReasoningItem",
            json{{"input", items({{{"type", "reasoning"}, {"summary", json::array()}}, kUser})}},
            "input[0].type"},
        BodyCase{"ItemReference",
                 json{{"input", items({{{"type", "item_reference"}, {"id", "msg_1"}}, kUser})}},
                 "input[0].type"},
        BodyCase{"ToolRole", json{{"input", items({message("tool", "x"), kUser})}},
                 "input[0].role"},
        BodyCase{"MessageWithoutContent",
                 json{{"input", items({{{"type", "message"}, {"role", "user"}}})}},
                 "input[0].content"},
        BodyCase{"ImageByAddress",
                 json{{"input", userPart({{"type", "input_image"},
                                          {"image_url", "https://example.com/a.png"}})}},
                 "input[0].content[0].image_url"},
        BodyCase{"ImageByFileId",
                 json{{"input", userPart({{"type", "input_image"}, {"file_id", "file_1"}})}},
                 "input[0].content[0].image_url"},
        BodyCase{"FileById",
                 json{{"input", userPart({{"type", "input_file"}, {"file_id", "file_1"}})}},
                 "input[0].content[0].file_data"},
        BodyCase{"AudioPart",
                 json{{"input", userPart({{"type", "input_audio"}, {"input_audio", {}}})}},
                 "input[0].content[0].type"},
        BodyCase{"TextNotAString", json{{"input", userPart({{"type", "input_text"}, {"text", 3}})}},
                 "input[0].content[0].text"},
        BodyCase{
            "ImageFromAssistant",
            json{{"input", items({message("assistant",
                                          {{{"type", "input_image"},
                                            {"image_url",
                                             std::string("data:image/png;base64,") + test::kPng}}}),
                                  kUser})}},
            "input[0].content[0]"},
        BodyCase{"LastFromAssistant", json{{"input", items({kUser, message("assistant", "Hi")})}},
                 "input"},
        BodyCase{
            "CallWithoutCallId",
            json{{"input",
                  items({{{"type", "function_call"}, {"name", "f"}, {"arguments", "{}"}}, kUser})}},
            "input[0].call_id"},
        BodyCase{"ArgumentsAnObject",
                 json{{"input", items({{{"type", "function_call"},
                                        {"call_id", "c"},
                                        {"name", "f"},
                                        {"arguments", json::object()}},
                                       kUser})}},
                 "input[0].arguments"},
        BodyCase{"CallOfABadNamespace",
                 json{{"input", items({{{"type", "function_call"},
                                        {"call_id", "c"},
                                        {"namespace", "a.b"},
                                        {"name", "f"},
                                        {"arguments", "{}"}},
                                       kUser})}},
                 "input[0].namespace"},
        BodyCase{"OutputWithoutCallId",
                 json{{"input", items({{{"type", "function_call_output"}, {"output", "x"}}})}},
                 "input[0].call_id"},
        BodyCase{"OutputWithPicture",
                 json{{"input", items({{{"type", "function_call_output"},
                                        {"call_id", "c"},
                                        {"output",
                                         {{{"type", "input_image"},
                                           {"image_url", std::string("data:image/png;base64,") +
                                                             test::kPng}}}}}})}},
                 "input[0].output[0]"},
        BodyCase{"InstructionsList", json{{"instructions", {"a"}}}, "instructions"},
        BodyCase{"CustomTool", json{{"tools", {{{"type", "custom"}, {"name", "apply_patch"}}}}},
                 "tools[0].type"},
        BodyCase{"ToolWithoutType", json{{"tools", {{{"name", "f"}}}}}, "tools[0].type"},
        BodyCase{"ToolNameWithSpace", json{{"tools", {function("get weather")}}}, "tools[0].name"},
        BodyCase{
            "NamespaceOfAHostedTool",
            json{{"tools",
                  {{{"type", "namespace"}, {"name", "n"}, {"tools", {{{"type", "web_search"}}}}}}}},
            "tools[0].tools[0].type"},
        BodyCase{"NamespaceWithoutTools", json{{"tools", {{{"type", "namespace"}, {"name", "n"}}}}},
                 "tools[0].tools"},
        BodyCase{
            "NamespaceNameWithDot",
            json{{"tools", {{{"type", "namespace"}, {"name", "a.b"}, {"tools", json::array()}}}}},
            "tools[0].name"},
        BodyCase{"NamespacedNameTwice",
                 json{{"tools",
                       {function("n__f"),
                        {{"type", "namespace"}, {"name", "n"}, {"tools", {function("f")}}}}}},
                 "tools[1].tools[0].name"},
        BodyCase{"ChoiceOfAnotherTool",
                 json{{"tools", {function("f")}},
                      {"tool_choice", {{"type", "function"}, {"name", "g"}}}},
                 "tool_choice.name"},
        BodyCase{"ChoiceOfAHostedTool", json{{"tool_choice", {{"type", "web_search_preview"}}}},
                 "tool_choice"},
        BodyCase{"RequiredWithoutTools", json{{"tool_choice", "required"}}, "tool_choice"},
        BodyCase{"TextNotAnObject", json{{"text", "json"}}, "text"},
        BodyCase{"FormatOfXml", json{{"text", {{"format", {{"type", "xml"}}}}}},
                 "text.format.type"},
        BodyCase{"SchemaMissing", json{{"text", {{"format", {{"type", "json_schema"}}}}}},
                 "text.format.schema"},
        BodyCase{"SchemaOfAList",
                 json{{"text",
                       {{"format", {{"type", "json_schema"}, {"schema", {{"type", "array"}}}}}}}},
                 "text.format.schema"},
        BodyCase{"ModelWithSpace", json{{"model", "gpt 5"}}, "model"},
        BodyCase{"StreamText", json{{"stream", "yes"}}, "stream"}),
    [](const auto& test) { return test.param.name; });

// ----- Answers -----

const json kUsage = {{"input_tokens", 3},
                     {"cache_read_input_tokens", 4},
                     {"cache_creation_input_tokens", 5},
                     {"output_tokens", 7}};

OpenAIResponsesWriter writer() {
  return OpenAIResponsesWriter("resp_1", 1700000000, "sonnet",
                               {{"agents__spawn", {"agents", "spawn"}}});
}

json callsData(const std::string& name) {
  return {{"calls", {{{"id", "toolu_1"}, {"name", name}, {"arguments", R"({"n":1})"}}}}};
}

TEST(OpenAIResponsesWriter, StreamsTextThenCallsAsTypedNumberedEvents) {
  auto w = writer();
  std::string stream = w.opening();
  stream += w.event("delta", {{"text", "Let me "}});
  stream += w.event("delta", {{"text", "check."}});
  stream += w.event("tool_calls", callsData("agents__spawn"));
  stream += w.event("done", {{"text", "Let me check."},
                             {"usage", kUsage},
                             {"toolCalls", callsData("agents__spawn")["calls"]}});
  EXPECT_EQ(
      eventNames(stream),
      (std::vector<std::string>{
          "response.created", "response.in_progress", "response.output_item.added",
          "response.content_part.added", "response.output_text.delta", "response.output_text.delta",
          "response.output_text.done", "response.content_part.done", "response.output_item.done",
          "response.output_item.added", "response.function_call_arguments.delta",
          "response.function_call_arguments.done", "response.output_item.done",
          "response.completed"}));
  const auto data = dataLines(stream);
  const auto names = eventNames(stream);
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["type"], names[i]);
    EXPECT_EQ(data[i]["sequence_number"], i);
  }
  EXPECT_EQ(data[0]["response"]["status"], "in_progress");
  EXPECT_EQ(data[4]["delta"], "Let me ");
  EXPECT_EQ(data[4]["item_id"], data[2]["item"]["id"]);
  EXPECT_EQ(data[6]["text"], "Let me check.");
  EXPECT_EQ(data[9]["output_index"], 1);
  EXPECT_EQ(data[9]["item"]["arguments"], "");
  EXPECT_EQ(data[10]["delta"], R"({"n":1})");

  const json& done = data.back()["response"];
  EXPECT_EQ(done["id"], "resp_1");
  EXPECT_EQ(done["object"], "response");
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["model"], "sonnet");
  ASSERT_EQ(done["output"].size(), 2u);
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "Let me check.");
  // A namespaced tool's call goes back as its namespace and name.
  const json& call = done["output"][1];
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(call["call_id"], "toolu_1");
  EXPECT_EQ(call["namespace"], "agents");
  EXPECT_EQ(call["name"], "spawn");
  EXPECT_EQ(done["usage"], json::parse(R"({"input_tokens":12,"input_tokens_details":
    {"cached_tokens":4},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},
    "total_tokens":19})"));
}

TEST(OpenAIResponsesWriter, TextOnlyInTheResultStillStreams) {
  auto w = writer();
  std::string stream = w.opening();
  stream += w.event("done", {{"text", "{\"n\":1}"}});
  const auto data = dataLines(stream);
  ASSERT_EQ(data.size(), 9u) << stream;
  EXPECT_EQ(data[4]["delta"], "{\"n\":1}");
  EXPECT_EQ(data.back()["response"]["output"][0]["content"][0]["text"], "{\"n\":1}");
}

TEST(OpenAIResponsesWriter, AFailedRunEndsWithFailedThenError) {
  auto w = writer();
  std::string stream = w.opening();
  stream += w.event("delta", {{"text", "Hel"}});
  stream += w.event("error", {{"code", "timeout"}, {"message", "Too slow."}});
  const auto names = eventNames(stream);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "response.failed");
  EXPECT_EQ(names.back(), "error");
  const auto data = dataLines(stream);
  const json& failed = data[data.size() - 2]["response"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], (json{{"code", "timeout"}, {"message", "Too slow."}}));
  // The official clients throw on an event that carries an "error" member.
  EXPECT_EQ(data.back()["code"], "timeout");
  EXPECT_EQ(data.back()["error"]["message"], "Too slow.");
}

TEST(OpenAIResponsesWriter, OneResponseOfTextOrOfCallsAlone) {
  auto text = writer();
  const json answer = json::parse(text.single({{"text", "Hello"}, {"usage", kUsage}}));
  EXPECT_EQ(answer["status"], "completed");
  ASSERT_EQ(answer["output"].size(), 1u);
  EXPECT_EQ(answer["output"][0]["type"], "message");
  EXPECT_EQ(answer["output"][0]["role"], "assistant");
  EXPECT_EQ(answer["output"][0]["content"][0], (json{{"type", "output_text"},
                                                     {"text", "Hello"},
                                                     {"annotations", json::array()},
                                                     {"logprobs", json::array()}}));
  EXPECT_EQ(answer["usage"]["total_tokens"], 19);

  auto calls = writer();
  const json called = json::parse(calls.single({{"toolCalls", callsData("get_weather")["calls"]}}));
  ASSERT_EQ(called["output"].size(), 1u);
  EXPECT_EQ(called["output"][0]["name"], "get_weather");
  EXPECT_FALSE(called["output"][0].contains("namespace"));
  EXPECT_EQ(called["output"][0]["arguments"], R"({"n":1})");
}

}  // namespace
}  // namespace vantorel
