// The OpenAI and Anthropic routes and the models list over loopback, with the stand-in for
// Claude Code: streamed and single answers, errors in each API's shape, preflights.
#include "server/PairedServer.h"
#include "support/EventStream.h"
#include "support/LoopbackClient.h"
#include "support/Pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace vantorel {
namespace {

using nlohmann::json;
using test::eventually;

constexpr const char* kOrigin = test::kPairedOrigin;

using test::dataLines;
using test::eventNames;

using Err = std::pair<std::string, std::string>;  // message, type

const std::string kScenario = "delta Hel\ndelta lo\nresult Hello\n";

class ApiRoutesTest : public test::PairedServerTest {
 protected:
  // A POST to path with the key as the SDK of that route sends it.
  std::string post(const std::string& path, const std::string& body,
                   const test::Headers& key) const {
    test::Headers headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}};
    headers.insert(headers.end(), key.begin(), key.end());
    return test::request("POST", path, headers, body);
  }
  test::Headers bearerKey() const { return {{"Authorization", "Bearer " + token}}; }
  test::Headers xApiKey() const {
    return {{"x-api-key", token}, {"anthropic-version", "2023-06-01"}};
  }

  test::Response chat(const std::string& body) const {
    return test::exchange(port, post("/v1/chat/completions", body, bearerKey()));
  }
  test::Response messages(const std::string& body) const {
    return test::exchange(port, post("/v1/messages", body, xApiKey()));
  }
  json lastRunArgs() const {
    auto runs = fake.calls("run");
    return runs.empty() ? json() : runs.back()["argv"];
  }
};

TEST_F(ApiRoutesTest, ChatCompletionsStreamsChunksThenDone) {
  fake.scenario("run", kScenario);
  auto r = chat(R"({"model":"haiku","stream":true,"stream_options":{"include_usage":true},
    "messages":[{"role":"user","content":"Say hello"}]})");
  EXPECT_TRUE(r.closed);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  EXPECT_EQ(*r.header("access-control-allow-origin"), kOrigin);
  auto chunks = dataLines(r.body);
  ASSERT_EQ(chunks.size(), 6u) << r.body;
  EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "Hel");
  EXPECT_EQ(chunks[2]["choices"][0]["delta"]["content"], "lo");
  EXPECT_EQ(chunks[3]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(chunks[4]["usage"]["prompt_tokens"], 1);
  EXPECT_EQ(chunks[4]["usage"]["completion_tokens"], 1);
  EXPECT_EQ(chunks[5], "[DONE]");
  EXPECT_TRUE(chunks[0]["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(chunks[0]["id"], chunks[4]["id"]);
  ASSERT_EQ(fake.calls("run").size(), 1u);
  EXPECT_EQ(fake.calls("run")[0]["stdin"], "Say hello");
}

TEST_F(ApiRoutesTest, ChatCompletionsAnswersOneCompletionWhenNotStreamed) {
  fake.scenario("run", kScenario);
  auto r = chat(R"({"model":"sonnet","messages":[{"role":"system","content":"Be brief."},
    {"role":"user","content":"Say hello"}],"temperature":0.3,"max_tokens":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("content-type"), "application/json");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "sonnet");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(body["usage"]["total_tokens"], 2);
  ASSERT_EQ(fake.calls("run").size(), 1u);
  EXPECT_EQ(fake.calls("run")[0]["system"], "Be brief.");
}

TEST_F(ApiRoutesTest, MessagesStreamsTheEventSequence) {
  fake.scenario("run", kScenario);
  auto r = messages(R"({"model":"opus","max_tokens":1024,"stream":true,
    "messages":[{"role":"user","content":"Say hello"}]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  EXPECT_EQ(eventNames(r.body),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_stop", "message_delta",
                                      "message_stop"}));
  auto data = dataLines(r.body);
  EXPECT_EQ(data[0]["message"]["model"], "opus");
  EXPECT_EQ(data[3]["delta"]["text"], "lo");
  EXPECT_EQ(data[5]["usage"]["output_tokens"], 1);
}

TEST_F(ApiRoutesTest, MessagesAnswersOneMessageWhenNotStreamed) {
  fake.scenario("run", kScenario);
  auto r = messages(R"({"model":"haiku","max_tokens":10,"system":"Be brief.",
    "messages":[{"role":"user","content":[{"type":"text","text":"Say hello"}]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["type"], "message");
  EXPECT_EQ(body["content"], json::parse(R"([{"type":"text","text":"Hello"}])"));
  EXPECT_EQ(body["stop_reason"], "end_turn");
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("msg_"));
}

TEST_F(ApiRoutesTest, AFullModelIdReachesClaudeCodeAsOneArgument) {
  messages(R"({"model":"claude-opus-4-1-20250805","max_tokens":1,
    "messages":[{"role":"user","content":"hi"}]})");
  auto args = lastRunArgs();
  ASSERT_TRUE(args.is_array());
  auto at = std::find(args.begin(), args.end(), "--model");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), "claude-opus-4-1-20250805");
}

TEST_F(ApiRoutesTest, ModelsListTheAliasesForEitherKey) {
  for (const auto& key : {bearerKey(), xApiKey()}) {
    test::Headers headers = {{"Origin", kOrigin}};
    headers.insert(headers.end(), key.begin(), key.end());
    auto r = test::exchange(port, test::get("/v1/models", headers));
    ASSERT_EQ(r.status, 200);
    auto body = json::parse(r.body);
    EXPECT_EQ(body["object"], "list");
    EXPECT_EQ(body["has_more"], false);
    ASSERT_EQ(body["data"].size(), 3u);
    std::vector<std::string> ids;
    for (const auto& model : body["data"]) ids.push_back(model["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    EXPECT_EQ(body["first_id"], "haiku");
    EXPECT_EQ(body["last_id"], "opus");
  }
  auto unpaired = test::exchange(port, test::get("/v1/models", {{"Origin", kOrigin}}));
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(json::parse(unpaired.body)["error"]["message"], "Not paired.");
  EXPECT_EQ(json::parse(unpaired.body)["error"]["type"], "authentication_error");
}

// The key of an x-api-key header opens the new routes only; the agent's own keep Bearer.
TEST_F(ApiRoutesTest, XApiKeyDoesNotOpenTheAgentsOwnAsk) {
  auto r = test::exchange(port, post("/v1/ask", R"({"prompt":"hi"})", xApiKey()));
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(fake.calls("run").empty());
}

// ----- Errors, in each API's shape -----

struct RouteCase {
  std::string name;
  std::string path;
  bool anthropic;
};

class ApiErrors : public ApiRoutesTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  const std::string body_ = R"({"model":"haiku","max_tokens":5,"stream":true,
    "messages":[{"role":"user","content":"hi"}]})";
  test::Response send(const std::string& body, const test::Headers& key) const {
    return test::exchange(port, post(GetParam().path, body, key));
  }
  test::Response send(const std::string& body) const {
    return send(body, GetParam().anthropic ? xApiKey() : bearerKey());
  }
  // The error's message and type, after checking the shape of the route's API.
  std::pair<std::string, std::string> errorOf(const test::Response& r) const {
    auto body = json::parse(r.body);
    EXPECT_EQ(*r.header("access-control-allow-origin"), kOrigin);
    if (GetParam().anthropic) {
      EXPECT_EQ(body["type"], "error") << r.body;
      EXPECT_EQ(body["error"].size(), 2u) << r.body;
    } else {
      EXPECT_EQ(body.size(), 1u) << r.body;
      EXPECT_TRUE(body["error"].contains("code")) << r.body;
      EXPECT_TRUE(body["error"].contains("param")) << r.body;
    }
    return {body["error"]["message"], body["error"]["type"]};
  }
};

TEST_P(ApiErrors, UnpairedIs401) {
  auto r = send(body_, {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), Err("Not paired.", "authentication_error"));
  auto otherOrigin = test::storePairing("http://other.test", "Other");
  EXPECT_EQ(send(body_, {{"x-api-key", otherOrigin}}).status, 401);
  EXPECT_TRUE(fake.calls("run").empty());
}

TEST_P(ApiErrors, BadBodyIs400NamingTheMember) {
  auto r = send(R"({"model":"Opus","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 400);
  auto [message, type] = errorOf(r);
  EXPECT_EQ(type, "invalid_request_error");
  if (GetParam().anthropic) {
    EXPECT_TRUE(message.starts_with("model: ")) << message;
  } else {
    EXPECT_EQ(json::parse(r.body)["error"]["param"], "model");
  }
  EXPECT_EQ(send("[1]").status, 400);
  // Past the largest body: refused from the head, the body never read.
  std::string head = post(GetParam().path, "", GetParam().anthropic ? xApiKey() : bearerKey());
  head.insert(head.size() - 2, "Content-Length: " + std::to_string(kMaxLargeBody + 1) + "\r\n");
  test::LoopbackClient client(port);
  client.send(head);
  auto answered = client.readUntil("}}");
  ASSERT_TRUE(answered);
  auto tooLarge = test::parseResponse(*answered);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(json::parse(tooLarge.body)["error"]["type"],
            GetParam().anthropic ? "request_too_large" : "invalid_request_error");
  EXPECT_TRUE(fake.calls("run").empty());
}

TEST_P(ApiErrors, ClaudeCodeSignedOutIs503WithoutRetry) {
  fake.scenario("auth", R"(out {"loggedIn": false})");
  auto r = send(body_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(errorOf(r).first, "Claude Code is not signed in.");
  EXPECT_EQ(*r.header("x-should-retry"), "false");
}

TEST_P(ApiErrors, BusyIs429) {
  fake.scenario("run", "delta a\nsleep 30");
  test::LoopbackClient first(port), second(port);
  first.send(post("/v1/ask", R"({"prompt":"one"})", bearerKey()));
  second.send(post("/v1/ask", R"({"prompt":"two"})", bearerKey()));
  ASSERT_TRUE(first.readUntil("event: delta"));
  ASSERT_TRUE(second.readUntil("event: delta"));
  auto r = send(body_);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(errorOf(r), Err("Too many concurrent requests.", "rate_limit_error"));
  EXPECT_EQ(r.header("x-should-retry"), nullptr);  // a slot frees up: retrying may help
  ASSERT_NE(r.header("retry-after"), nullptr) << r.raw;
  EXPECT_EQ(*r.header("retry-after"), "2");
  EXPECT_EQ(*r.header("access-control-expose-headers"), "Retry-After");
}

// Stopped by the user: the call ends once, in the API's own shape, and the client is told
// not to start it again.
TEST_P(ApiErrors, AStoppedRunEndsTheCallOnce) {
  fake.scenario("run", "delta a\nsleep 30");
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "not streamed");
    test::LoopbackClient client(port);
    const std::string body = std::string(R"({"model":"haiku","max_tokens":5,"stream":)") +
                             (stream ? "true" : "false") +
                             R"(,"messages":[{"role":"user","content":"hi"}]})";
    client.send(post(GetParam().path, body, GetParam().anthropic ? xApiKey() : bearerKey()));
    ASSERT_TRUE(eventually([&] { return server->activity().active().size() == 1; }));
    if (stream) {
      ASSERT_TRUE(client.readUntil(R"("a")"));  // the piece streamed before Stop
    }
    EXPECT_EQ(server->activity().stop(), 1u);
    auto r = client.readAll();
    EXPECT_TRUE(r.closed);
    if (stream) {
      ASSERT_EQ(r.status, 200);
      auto last = dataLines(r.body).back();
      EXPECT_EQ(last["error"]["message"], "Stopped by the user.") << r.body;
      EXPECT_EQ(last["error"]["type"], GetParam().anthropic ? "api_error" : "server_error");
      if (GetParam().anthropic) {
        EXPECT_EQ(eventNames(r.body).back(), "error");
      }
    } else {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(errorOf(r),
                Err("Stopped by the user.", GetParam().anthropic ? "api_error" : "server_error"));
      EXPECT_EQ(*r.header("x-should-retry"), "false");
    }
    EXPECT_TRUE(eventually([&] { return server->activity().active().empty(); }));
  }
}

// A child ended by a signal is reported as such, not as an exit code.
TEST_P(ApiErrors, AChildEndedByASignalIsNamed) {
  fake.scenario("run", "raise 9");
  auto r = send(R"({"model":"haiku","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r).first, "Claude Code was ended by signal 9 (SIGKILL).");
}

TEST_P(ApiErrors, ARunErrorEndsTheStreamAsTheSDKsExpect) {
  fake.scenario("run",
                "delta Let me\n"
                R"(out {"type":"result","is_error":true,"result":"Prompt is too long"})"
                "\n");
  auto r = send(body_);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.closed);
  if (GetParam().anthropic) {
    EXPECT_EQ(eventNames(r.body).back(), "error");
    EXPECT_EQ(dataLines(r.body).back(), json::parse(R"({"type":"error","error":{"type":"api_error",
                "message":"Prompt is too long"}})"));
  } else {
    EXPECT_EQ(dataLines(r.body).back(), json::parse(R"({"error":{"message":"Prompt is too long",
      "type":"server_error","code":"claude_error","param":null}})"));
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
  }
}

TEST_P(ApiErrors, ARunErrorWhenNotStreamedIs502WithoutRetry) {
  fake.scenario("run", R"(out {"type":"result","is_error":true,"result":"Prompt is too long"})");
  auto r = send(R"({"model":"haiku","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r),
            Err("Prompt is too long", GetParam().anthropic ? "api_error" : "server_error"));
  EXPECT_EQ(*r.header("x-should-retry"), "false");
  EXPECT_EQ(*r.header("access-control-expose-headers"), "x-should-retry");
}

TEST_P(ApiErrors, AForeignHostIsRefusedInTheRoutesShape) {
  test::Headers headers = {{"Host", "evil.example"}, {"Origin", kOrigin}};
  auto r = test::exchange(port, test::request("POST", GetParam().path, headers, body_));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["error"]["message"], "Requests must be sent to 127.0.0.1.");
}

INSTANTIATE_TEST_SUITE_P(Routes, ApiErrors,
                         ::testing::Values(RouteCase{"OpenAI", "/v1/chat/completions", false},
                                           RouteCase{"Anthropic", "/v1/messages", true}),
                         [](const auto& test) { return test.param.name; });

// ----- Preflight -----

TEST_F(ApiRoutesTest, PreflightAllowsTheHeadersTheSDKsSend) {
  const std::string asked =
      "anthropic-dangerous-direct-browser-access,anthropic-version,content-type,x-api-key,"
      "x-stainless-arch,x-stainless-lang,x-stainless-os,x-stainless-package-version,"
      "x-stainless-retry-count,x-stainless-runtime,x-stainless-runtime-version,"
      "x-stainless-timeout";
  auto r = test::exchange(port, test::request("OPTIONS", "/v1/messages",
                                              {{"Origin", "http://127.0.0.1:5173"},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", asked}}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(*r.header("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(*r.header("access-control-allow-headers"),
            "Content-Type, Authorization, anthropic-dangerous-direct-browser-access, "
            "anthropic-version, x-api-key, x-stainless-arch, x-stainless-lang, x-stainless-os, "
            "x-stainless-package-version, x-stainless-retry-count, x-stainless-runtime, "
            "x-stainless-runtime-version, x-stainless-timeout");

  auto bad = test::exchange(
      port, test::request("OPTIONS", "/v1/chat/completions",
                          {{"Origin", kOrigin}, {"Access-Control-Request-Headers", "x-a,,x-b"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(
      bad.body,
      R"({"error":{"code":"bad_request","message":"Invalid Access-Control-Request-Headers header."}})");
}

}  // namespace
}  // namespace vantorel
