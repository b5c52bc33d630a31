// The OpenAI and Anthropic shapes without sockets: request bodies as prompts, run events as
// chunks and events, errors in each API's shape, and the preflight's header list.
#include "http/Request.h"
#include "server/AnthropicMessages.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "server/OpenAIChat.h"
#include "support/EventStream.h"
#include "support/Pictures.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

std::string png() {
  return std::string("data:image/png;base64,") + test::kPng;
}

// The param an error names, or "ok" when the body is accepted.
template <class Read>
std::string outcomeOf(Read read, const std::string& body) {
  json parsed = json::parse(body);
  try {
    read(parsed);
    return "ok";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 400) << body;
    EXPECT_EQ(e.code, "bad_request") << body;
    return e.param;
  }
}

struct BodyCase {
  std::string name;
  std::string body;
  std::string outcome;  // "ok" or the param the refusal names
};

// ----- OpenAI: request bodies -----

TEST(OpenAIChatCall, MapsRolesToSystemEarlierTurnsAndTheLastTurn) {
  json body = json::parse(R"({"model":"claude-sonnet-4-5","stream":true,
    "stream_options":{"include_usage":true},"messages":[
      {"role":"system","content":"Be brief."},
      {"role":"developer","content":[{"type":"text","text":"Use French."}]},
      {"role":"user","content":"Hi"},
      {"role":"assistant","content":"Bonjour"},
      {"role":"user","content":[{"type":"text","text":"What is this?"},
        {"type":"image_url","image_url":{"url":")" +
                          png() + R"(","detail":"low"}},
        {"type":"text","text":"Be exact."}]}]})");
  auto call = openAIChatCallOf(body);
  EXPECT_EQ(call.prompt.system, "Be brief.\n\nUse French.");
  ASSERT_EQ(call.prompt.earlier.size(), 2u);
  EXPECT_EQ(call.prompt.earlier[0].role, PromptTurn::Role::user);
  EXPECT_EQ(call.prompt.earlier[0].text, "Hi");
  EXPECT_EQ(call.prompt.earlier[1].role, PromptTurn::Role::assistant);
  EXPECT_EQ(call.prompt.earlier[1].text, "Bonjour");
  EXPECT_EQ(call.prompt.text, "What is this?\n\nBe exact.");
  ASSERT_EQ(call.prompt.images.size(), 1u);
  EXPECT_EQ(call.prompt.images[0].mediaType, "image/png");
  EXPECT_EQ(call.prompt.images[0].base64, test::kPng);
  EXPECT_EQ(call.prompt.model, "claude-sonnet-4-5");
  EXPECT_TRUE(call.stream);
  EXPECT_TRUE(call.includeUsage);
}

TEST(OpenAIChatCall, OneUserMessageIsAPlainPrompt) {
  json body = json::parse(R"({"model":"haiku","messages":[{"role":"user","content":"Hi"}]})");
  auto call = openAIChatCallOf(body);
  EXPECT_TRUE(call.prompt.plain());
  EXPECT_EQ(call.prompt.text, "Hi");
  EXPECT_EQ(call.prompt.system, "");
  EXPECT_FALSE(call.stream);
  EXPECT_FALSE(call.includeUsage);
}

class OpenAIChatBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(OpenAIChatBodies, AcceptOrNameTheParameter) {
  EXPECT_EQ(outcomeOf([](json& b) { openAIChatCallOf(b); }, GetParam().body), GetParam().outcome);
}

const std::string kHi = R"("messages":[{"role":"user","content":"Hi"}])";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIChatBodies,
    ::testing::Values(
        // Sampling knobs and harmless defaults are accepted and ignored.
        BodyCase{"Knobs",
                 R"({"model":"opus","temperature":0.2,"top_p":0.9,"max_tokens":10,)"
                 R"("max_completion_tokens":10,"user":"u1","presence_penalty":0,)"
                 R"("frequency_penalty":0,"seed":4,"stop":["x"],"n":1,"tools":[],)"
                 R"("logprobs":false,"top_logprobs":0,"tool_choice":"none",)" +
                     kHi + "}",
                 "ok"},
        BodyCase{"NoModel", "{" + kHi + "}", "ok"},
        BodyCase{"AllPictureTypes",
                 std::string(R"({"messages":[{"role":"user","content":[)") +
                     R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" +
                     test::kJpeg + R"("}},)" +
                     R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,)" +
                     test::kGif + R"("}},)" +
                     R"({"type":"image_url","image_url":{"url":"data:image/webp;base64,)" +
                     test::kWebp + R"("}}]}]})",
                 "ok"},
        BodyCase{"NullAssistantContent",
                 R"({"messages":[{"role":"user","content":"a"},)"
                 R"({"role":"assistant","content":null},{"role":"user","content":"b"}]})",
                 "ok"},
        // What Claude Code cannot honour.
        BodyCase{"TwoChoices", R"({"n":2,)" + kHi + "}", "n"},
        BodyCase{"ToolWithoutFunction", R"({"tools":[{"type":"function"}],)" + kHi + "}",
                 "tools[0].function"},
        BodyCase{"Functions", R"({"functions":[{"name":"f"}],)" + kHi + "}", "functions"},
        BodyCase{"Logprobs", R"({"logprobs":true,)" + kHi + "}", "logprobs"},
        BodyCase{"TopLogprobs", R"({"top_logprobs":2,)" + kHi + "}", "top_logprobs"},
        BodyCase{"ToolCalls",
                 R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{}]},)"
                 R"({"role":"user","content":"b"}]})",
                 "messages[0].tool_calls[0].id"},
        BodyCase{"ToolWithoutCallId", R"({"messages":[{"role":"tool","content":"x"}]})",
                 "messages[0].tool_call_id"},
        // Malformed conversations.
        BodyCase{"NoMessages", "{}", "messages"},
        BodyCase{"EmptyMessages", R"({"messages":[]})", "messages"},
        BodyCase{"MessagesNotArray", R"({"messages":"Hi"})", "messages"},
        BodyCase{
            "LastFromAssistant",
            R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
            "messages"},
        BodyCase{"OnlySystem", R"({"messages":[{"role":"system","content":"a"}]})", "messages"},
        BodyCase{"EmptyLastTurn", R"({"messages":[{"role":"user","content":""}]})", "messages"},
        BodyCase{"NoRole", R"({"messages":[{"content":"a"}]})", "messages[0].role"},
        BodyCase{"NoContent", R"({"messages":[{"role":"user"}]})", "messages[0].content"},
        BodyCase{"ContentNumber", R"({"messages":[{"role":"user","content":5}]})",
                 "messages[0].content"},
        BodyCase{"AudioPart",
                 R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
                 "messages[0].content[0].type"},
        BodyCase{"TextPartNotString",
                 R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
                 "messages[0].content[0].text"},
        // Images: data URLs of the four picture types only; nothing is fetched.
        BodyCase{"ImageByAddress",
                 R"({"messages":[{"role":"user","content":[{"type":"image_url",)"
                 R"("image_url":{"url":"https://example.com/a.png"}}]}]})",
                 "messages[0].content[0].image_url.url"},
        BodyCase{
            "SvgImage",
            R"({"messages":[{"role":"user","content":[{"type":"image_url",)"
            R"("image_url":{"url":"data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmci"}}]}]})",
            "messages[0].content[0].image_url.url"},
        BodyCase{"NotBase64",
                 R"({"messages":[{"role":"user","content":[{"type":"image_url",)"
                 R"("image_url":{"url":"data:image/png;base64,iVBORw0KGgo!AAAANSUhEUg=="}}]}]})",
                 "messages[0].content[0].image_url.url"},
        BodyCase{"JpegCalledPng",
                 std::string(R"({"messages":[{"role":"user","content":[{"type":"image_url",)") +
                     R"("image_url":{"url":"data:image/png;base64,)" + test::kJpeg + R"("}}]}]})",
                 "messages[0].content[0].image_url.url"},
        BodyCase{
            "ImageWithoutURL",
            R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
            "messages[0].content[0].image_url"},
        BodyCase{"AssistantImage",
                 R"({"messages":[{"role":"assistant","content":[{"type":"image_url",)"
                 R"("image_url":{"url":")" +
                     png() + R"("}}]},{"role":"user","content":"b"}]})",
                 "messages[0].content[0]"},
        // Other members.
        BodyCase{"ModelCase", R"({"model":"Opus",)" + kHi + "}", "model"},
        BodyCase{"ModelOption", R"({"model":"--help",)" + kHi + "}", "model"},
        BodyCase{"ModelTooLong", R"({"model":")" + std::string(65, 'a') + R"(",)" + kHi + "}",
                 "model"},
        BodyCase{"ModelNumber", R"({"model":4,)" + kHi + "}", "model"},
        BodyCase{"StreamString", R"({"stream":"yes",)" + kHi + "}", "stream"},
        BodyCase{"IncludeUsageString",
                 R"({"stream":true,"stream_options":{"include_usage":"yes"},)" + kHi + "}",
                 "stream_options.include_usage"}),
    [](const auto& test) { return test.param.name; });

// ----- Anthropic: request bodies -----

TEST(AnthropicCall, MapsSystemEarlierTurnsAndTheLastTurn) {
  json body = json::parse(std::string(R"({"model":"haiku","max_tokens":1024,"stream":true,
    "system":[{"type":"text","text":"Be brief."},{"type":"text","text":"Use French.",
      "cache_control":{"type":"ephemeral"}}],
    "messages":[
      {"role":"user","content":[{"type":"text","text":"Look"},{"type":"image","source":
        {"type":"base64","media_type":"image/gif","data":")") +
                          test::kGif + R"("}}]},
      {"role":"assistant","content":"A dot."},
      {"role":"user","content":[{"type":"image","source":{"type":"base64",
        "media_type":"image/png","data":")" +
                          test::kPng + R"("}},{"type":"text","text":"And this?"}]}]})");
  auto call = anthropicCallOf(body);
  EXPECT_EQ(call.prompt.system, "Be brief.\n\nUse French.");
  ASSERT_EQ(call.prompt.earlier.size(), 2u);
  EXPECT_EQ(call.prompt.earlier[0].text, "Look");
  ASSERT_EQ(call.prompt.earlier[0].images.size(), 1u);
  EXPECT_EQ(call.prompt.earlier[0].images[0].mediaType, "image/gif");
  EXPECT_EQ(call.prompt.earlier[1].role, PromptTurn::Role::assistant);
  EXPECT_EQ(call.prompt.earlier[1].text, "A dot.");
  EXPECT_EQ(call.prompt.text, "And this?");
  ASSERT_EQ(call.prompt.images.size(), 1u);
  EXPECT_EQ(call.prompt.images[0].base64, test::kPng);
  EXPECT_EQ(call.prompt.model, "haiku");
  EXPECT_TRUE(call.stream);
}

class AnthropicBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AnthropicBodies, AcceptOrNameTheParameter) {
  EXPECT_EQ(outcomeOf([](json& b) { anthropicCallOf(b); }, GetParam().body), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicBodies,
    ::testing::Values(
        BodyCase{"Knobs",
                 R"({"model":"sonnet","max_tokens":5,"temperature":1,"top_p":0.5,"top_k":3,)"
                 R"("metadata":{"user_id":"u"},"stop_sequences":["x"],"tools":[],)"
                 R"("system":"S",)" +
                     kHi + "}",
                 "ok"},
        BodyCase{"WithoutMaxTokens", "{" + kHi + "}", "ok"},
        BodyCase{"ToolWithoutSchema", R"({"tools":[{"name":"t"}],)" + kHi + "}", "ok"},
        BodyCase{"SystemNumber", R"({"system":3,)" + kHi + "}", "system"},
        BodyCase{"SystemImage", R"({"system":[{"type":"image"}],)" + kHi + "}", "system.0"},
        BodyCase{"NoMessages", R"({"max_tokens":5})", "messages"},
        BodyCase{"SystemRole", R"({"messages":[{"role":"system","content":"a"}]})",
                 "messages.0.role"},
        BodyCase{
            "LastFromAssistant",
            R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})",
            "messages"},
        BodyCase{"ToolResult",
                 R"({"messages":[{"role":"user","content":[{"type":"tool_result"}]}]})",
                 "messages.0.content.0.tool_use_id"},
        BodyCase{"DocumentWithoutSource",
                 R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})",
                 "messages.0.content.0.source"},
        BodyCase{"ImageByAddress",
                 R"({"messages":[{"role":"user","content":[{"type":"image","source":)"
                 R"({"type":"url","url":"https://example.com/a.png"}}]}]})",
                 "messages.0.content.0.source.type"},
        BodyCase{
            "PdfImage",
            R"({"messages":[{"role":"user","content":[{"type":"image","source":)"
            R"({"type":"base64","media_type":"application/pdf","data":"JVBERi0xLjQKJcfsj6IKNSAw"}}]}]})",
            "messages.0.content.0.source"},
        BodyCase{
            "GifCalledWebp",
            std::string(R"({"messages":[{"role":"user","content":[{"type":"image","source":)") +
                R"({"type":"base64","media_type":"image/webp","data":")" + test::kGif +
                R"("}}]}]})",
            "messages.0.content.0.source"},
        BodyCase{"AssistantImage",
                 std::string(
                     R"({"messages":[{"role":"assistant","content":[{"type":"image","source":)") +
                     R"({"type":"base64","media_type":"image/png","data":")" + test::kPng +
                     R"("}}]},{"role":"user","content":"b"}]})",
                 "messages.0.content.0"},
        BodyCase{"ModelSpace", R"({"model":"claude 3",)" + kHi + "}", "model"},
        BodyCase{"StreamNumber", R"({"stream":1,)" + kHi + "}", "stream"}),
    [](const auto& test) { return test.param.name; });

// ----- Writers -----

using test::dataLines;
using test::eventNames;

const json kDone = {{"text", "Hello"},
                    {"usage",
                     {{"input_tokens", 3},
                      {"cache_creation_input_tokens", 10},
                      {"cache_read_input_tokens", 20},
                      {"output_tokens", 2}}}};

TEST(OpenAIChatWriter, StreamsRoleThenContentThenStopUsageAndDone) {
  OpenAIChatWriter writer("chatcmpl-1", 1700000000, "haiku", true);
  std::string stream = writer.opening();
  stream += writer.event("delta", {{"text", "Hel"}});
  stream += writer.event("limit", {{"status", "allowed"}});
  stream += writer.event("delta", {{"text", "lo"}});
  stream += writer.event("done", kDone);
  auto chunks = dataLines(stream);
  ASSERT_EQ(chunks.size(), 6u) << stream;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(chunks[i]["id"], "chatcmpl-1");
    EXPECT_EQ(chunks[i]["object"], "chat.completion.chunk");
    EXPECT_EQ(chunks[i]["created"], 1700000000);
    EXPECT_EQ(chunks[i]["model"], "haiku");
  }
  EXPECT_EQ(chunks[0]["choices"][0]["delta"], json({{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(chunks[0]["usage"], nullptr);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"], json({{"content", "Hel"}}));
  EXPECT_EQ(chunks[1]["choices"][0]["finish_reason"], nullptr);
  EXPECT_EQ(chunks[2]["choices"][0]["delta"], json({{"content", "lo"}}));
  EXPECT_EQ(chunks[3]["choices"][0]["delta"], json::object());
  EXPECT_EQ(chunks[3]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(chunks[4]["choices"], json::array());
  EXPECT_EQ(chunks[4]["usage"], json::parse(R"({"prompt_tokens":33,"completion_tokens":2,
    "total_tokens":35,"prompt_tokens_details":{"cached_tokens":20}})"));
  EXPECT_EQ(chunks[5], "[DONE]");
  EXPECT_TRUE(stream.ends_with("data: [DONE]\n\n"));
}

TEST(OpenAIChatWriter, WithoutIncludeUsageNoChunkCarriesUsage) {
  OpenAIChatWriter writer("chatcmpl-1", 1, "haiku", false);
  auto chunks = dataLines(writer.opening() + writer.event("done", kDone));
  ASSERT_EQ(chunks.size(), 4u);  // role, the result's text, stop, [DONE]
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(chunks[i].contains("usage"));
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "Hello");
}

TEST(OpenAIChatWriter, SendsTheResultTextNotStreamedInPieces) {
  OpenAIChatWriter writer("c", 1, "haiku", false);
  std::string stream = writer.event("delta", {{"text", "Hel"}});
  stream += writer.event("done", kDone);
  auto chunks = dataLines(stream);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "lo");
}

TEST(OpenAIChatWriter, ARunErrorEndsTheStreamWithAnErrorChunk) {
  OpenAIChatWriter writer("c", 1, "haiku", false);
  auto stream =
      writer.event("error", {{"code", "claude_error"}, {"message", "Prompt is too long"}});
  EXPECT_EQ(stream,
            "data: {\"error\":{\"message\":\"Prompt is too long\",\"type\":\"server_error\","
            "\"code\":\"claude_error\",\"param\":null}}\n\n");
}

TEST(OpenAIChatWriter, OneCompletionWhenNotStreamed) {
  OpenAIChatWriter writer("chatcmpl-9", 5, "sonnet", false);
  EXPECT_EQ(json::parse(writer.single(kDone)), json::parse(R"({"id":"chatcmpl-9",
    "object":"chat.completion","created":5,"model":"sonnet","choices":[{"index":0,
    "message":{"role":"assistant","content":"Hello","refusal":null},"logprobs":null,
    "finish_reason":"stop"}],"usage":{"prompt_tokens":33,"completion_tokens":2,
    "total_tokens":35,"prompt_tokens_details":{"cached_tokens":20}}})"));
}

TEST(AnthropicMessagesWriter, StreamsTheMessagesEventSequence) {
  AnthropicMessagesWriter writer("msg_1", "haiku");
  std::string stream = writer.opening();
  stream += writer.event("delta", {{"text", "Hel"}});
  stream += writer.event("limit", {{"status", "allowed"}});
  stream += writer.event("done", kDone);
  EXPECT_EQ(eventNames(stream),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta",
                                      "message_stop"}));
  auto data = dataLines(stream);
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[0]["message"]["id"], "msg_1");
  EXPECT_EQ(data[0]["message"]["model"], "haiku");
  EXPECT_EQ(data[0]["message"]["content"], json::array());
  EXPECT_EQ(data[1]["content_block"], json({{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(data[2]["delta"], json({{"type", "text_delta"}, {"text", "Hel"}}));
  EXPECT_EQ(data[3]["delta"]["text"], "lo");  // the rest of the result
  EXPECT_EQ(data[5]["delta"]["stop_reason"], "end_turn");
  EXPECT_EQ(data[5]["usage"], json::parse(R"({"input_tokens":3,"cache_creation_input_tokens":10,
    "cache_read_input_tokens":20,"output_tokens":2})"));
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["type"], eventNames(stream)[i]);
  }
}

TEST(AnthropicMessagesWriter, ARunErrorEndsTheStreamWithAnErrorEvent) {
  AnthropicMessagesWriter writer("msg_1", "haiku");
  EXPECT_EQ(writer.event("error", {{"code", "timeout"}, {"message", "No answer within 300 s."}}),
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":"
            "\"No answer within 300 s.\",\"type\":\"timeout_error\"}}\n\n");
}

TEST(AnthropicMessagesWriter, OneMessageWhenNotStreamed) {
  AnthropicMessagesWriter writer("msg_2", "opus");
  EXPECT_EQ(json::parse(writer.single({{"text", "Hi"}, {"usage", nullptr}})),
            json::parse(R"({"id":"msg_2","type":"message","role":"assistant","model":"opus",
    "content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,
    "usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,
    "output_tokens":0}})"));
}

// ----- Errors -----

struct ErrorCase {
  std::string name;
  HTTPError error;
  std::string openAIType, anthropicType;
};

class ErrorShapes : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorShapes, EachAPIHasItsShapeAndType) {
  const auto& c = GetParam();
  json param = c.error.param.empty() ? json(nullptr) : json(c.error.param);
  EXPECT_EQ(json::parse(errorBody(Dialect::openAI, c.error)), json({{"error",
                                                                     {{"message", c.error.message},
                                                                      {"type", c.openAIType},
                                                                      {"code", c.error.code},
                                                                      {"param", param}}}}));
  std::string message =
      c.error.param.empty() ? c.error.message : c.error.param + ": " + c.error.message;
  EXPECT_EQ(
      json::parse(errorBody(Dialect::anthropic, c.error)),
      json({{"type", "error"}, {"error", {{"type", c.anthropicType}, {"message", message}}}}));
  // The models list answers both clients: each finds the members it reads.
  auto both = json::parse(errorBody(Dialect::models, c.error));
  EXPECT_EQ(both["type"], "error");
  EXPECT_EQ(both["error"]["message"], c.error.message);
  EXPECT_EQ(both["error"]["type"], c.anthropicType);
  EXPECT_EQ(both["error"]["code"], c.error.code);
  EXPECT_EQ(json::parse(errorBody(Dialect::native, c.error)),
            json({{"error", {{"code", c.error.code}, {"message", c.error.message}}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Agent, ErrorShapes,
    ::testing::Values(ErrorCase{"Unauthorized", HTTPError(401, "unauthorized", "Not paired."),
                                "authentication_error", "authentication_error"},
                      ErrorCase{"BadRequest", HTTPError(400, "bad_request", "n > 1", "n"),
                                "invalid_request_error", "invalid_request_error"},
                      ErrorCase{"TooLarge", HTTPError(413, "payload_too_large", "Too big."),
                                "invalid_request_error", "request_too_large"},
                      ErrorCase{"Busy", HTTPError(429, "busy", "Too many concurrent requests."),
                                "rate_limit_error", "rate_limit_error"},
                      ErrorCase{"ClaudeMissing", HTTPError(503, "claude_missing", "Not installed."),
                                "server_error", "api_error"},
                      ErrorCase{"NotLoggedIn", HTTPError(503, "not_logged_in", "Not signed in."),
                                "server_error", "api_error"},
                      ErrorCase{"RunFailed",
                                HTTPError(502, "claude_failed", "Ended without an answer."),
                                "server_error", "api_error"},
                      ErrorCase{"RunTimeout", HTTPError(504, "timeout", "No answer."),
                                "server_error", "timeout_error"}),
    [](const auto& test) { return test.param.name; });

TEST(RunError, TimeoutIsAGatewayTimeoutAndOtherFailuresABadGateway) {
  auto timeout = runError({{"code", "timeout"}, {"message", "No answer within 300 s."}});
  EXPECT_EQ(timeout.status, 504);
  EXPECT_EQ(timeout.code, "timeout");
  EXPECT_EQ(timeout.message, "No answer within 300 s.");
  auto refused = runError({{"code", "claude_error"}, {"message", "model not found"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.message, "model not found");
  EXPECT_EQ(runError(json()).status, 502);
}

TEST(ErrorHeaders, OnlyFailuresThatRetryingCannotMendTellTheClientsNotToRetry) {
  const std::string noRetry =
      "x-should-retry: false\r\nAccess-Control-Expose-Headers: x-should-retry\r\n";
  EXPECT_EQ(errorHeaders(Dialect::openAI, HTTPError(503, "claude_missing", "")), noRetry);
  EXPECT_EQ(errorHeaders(Dialect::anthropic, HTTPError(502, "claude_error", "")), noRetry);
  EXPECT_EQ(errorHeaders(Dialect::openAI, HTTPError(429, "busy", "")), "");
  EXPECT_EQ(errorHeaders(Dialect::native, HTTPError(503, "claude_missing", "")), "");
}

// ----- Preflight and keys -----

Request preflight(const char* asked) {
  Request req;
  req.method = "OPTIONS";
  if (asked) req.headers["access-control-request-headers"] = asked;
  return req;
}

TEST(AllowHeaders, EchoesTheHeaderNamesThePreflightAsksFor) {
  EXPECT_EQ(allowHeadersOf(preflight(nullptr)), "Content-Type, Authorization");
  EXPECT_EQ(allowHeadersOf(preflight("content-type")), "Content-Type, Authorization");
  EXPECT_EQ(allowHeadersOf(preflight("anthropic-dangerous-direct-browser-access,anthropic-version,"
                                     "authorization,content-type,x-api-key,x-stainless-arch")),
            "Content-Type, Authorization, anthropic-dangerous-direct-browser-access, "
            "anthropic-version, x-api-key, x-stainless-arch");
  EXPECT_EQ(allowHeadersOf(preflight(" X-Custom ,\tx-other")),
            "Content-Type, Authorization, X-Custom, x-other");
}

TEST(AllowHeaders, RefusesWhatIsNotAHeaderName) {
  for (const char* asked : {"", "a,,b", "x-a,", "x a", "x-a\r\nSet-Cookie: y", "x(y)", "ä"}) {
    try {
      allowHeadersOf(preflight(asked));
      ADD_FAILURE() << "accepted " << asked;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.message, "Invalid Access-Control-Request-Headers header.");
    }
  }
}

TEST(ApiKey, BearerElseXApiKey) {
  Request req;
  EXPECT_EQ(apiKey(req), std::nullopt);
  req.headers["x-api-key"] = "k1";
  EXPECT_EQ(apiKey(req), "k1");
  req.headers["authorization"] = "Bearer t1";
  EXPECT_EQ(apiKey(req), "t1");
  EXPECT_EQ(bearer(Request{}), std::nullopt);
}

}  // namespace
}  // namespace vantorel
