// POST /v1/responses over loopback with the scripted stand-in for Claude Code: the typed event
// stream and the single response, a namespaced tool's call going back to the app, refusals and
// run errors in OpenAI's shape, and the shape of the 404 for paths no route has.
#include "server/PairedServer.h"
#include "support/EventStream.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;
using test::dataLines;
using test::eventNames;

constexpr const char* kOrigin = test::kPairedOrigin;

class ResponsesRouteTest : public test::PairedServerTest {
 protected:
  test::Response post(const std::string& body, const std::string& path = "/v1/responses") const {
    return test::exchange(port, test::request("POST", path,
                                              {{"Origin", kOrigin},
                                               {"Content-Type", "application/json"},
                                               {"Authorization", "Bearer " + token}},
                                              body));
  }
};

TEST_F(ResponsesRouteTest, StreamsTheTypedEvents) {
  fake.scenario("run", "delta Hel\ndelta lo\nresult Hello\n");
  auto r = post(R"({"model":"haiku","stream":true,"input":"Say hello","store":false,
    "reasoning":{"effort":"low"},"include":["reasoning.encrypted_content"]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(*r.header("content-type"), "text/event-stream");
  EXPECT_EQ(eventNames(r.body),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  auto data = dataLines(r.body);
  EXPECT_TRUE(data[0]["response"]["id"].get<std::string>().starts_with("resp_"));
  EXPECT_EQ(data[0]["response"]["id"], data.back()["response"]["id"]);
  EXPECT_EQ(data.back()["response"]["model"], "haiku");
  EXPECT_EQ(data.back()["response"]["output"][0]["content"][0]["text"], "Hello");
  EXPECT_EQ(data.back()["response"]["usage"]["total_tokens"], 2);
  ASSERT_EQ(fake.calls("run").size(), 1u);
  EXPECT_EQ(fake.calls("run")[0]["stdin"], "Say hello");
}

TEST_F(ResponsesRouteTest, AnswersOneResponseWhenNotStreamed) {
  fake.scenario("run", "result Hello\n");
  auto r = post(R"({"instructions":"Be brief.","input":[{"role":"user","content":
    [{"type":"input_text","text":"Say hello"}]}],"temperature":0.1,"max_output_tokens":9})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(*r.header("content-type"), "application/json");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["object"], "response");
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["model"], "default");
  EXPECT_EQ(body["output"][0]["content"][0]["text"], "Hello");
  EXPECT_EQ(fake.calls("run").at(0)["system"], "Be brief.");
}

TEST_F(ResponsesRouteTest, ACallOfANamespacedToolGoesBackAsItsNamespaceAndName) {
  fake.scenario("run",
                "mcp initialize {\"protocolVersion\":\"2025-11-25\"}\n"
                "mcp notifications/initialized\nmcp tools/list\n"
                "call mcp__app__goals__get_goal {\"id\":\"g1\"} toolu_1\nmaxturns\nwaitclose\n");
  auto r = post(R"({"stream":true,"input":"Which goal?","tools":[{"type":"namespace",
    "name":"goals","description":"Goals.","tools":[{"type":"function","name":"get_goal",
    "parameters":{"type":"object","properties":{"id":{"type":"string"}}}}]},
    {"type":"web_search"}]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto data = dataLines(r.body);
  const json& output = data.back()["response"]["output"];
  ASSERT_EQ(output.size(), 1u) << r.body;
  EXPECT_EQ(output[0], json::parse(R"({"id":"fc_toolu_1","type":"function_call",
    "status":"completed","call_id":"toolu_1","namespace":"goals","name":"get_goal",
    "arguments":"{\"id\":\"g1\"}"})"));
  EXPECT_EQ(data.back()["type"], "response.completed");
}

TEST_F(ResponsesRouteTest, RefusalsAndRunErrorsTakeOpenAIsShape) {
  auto refused = post(R"({"input":"Hi","previous_response_id":"resp_1"})");
  EXPECT_EQ(refused.status, 400);
  auto error = json::parse(refused.body)["error"];
  EXPECT_EQ(error["type"], "invalid_request_error");
  EXPECT_EQ(error["param"], "previous_response_id");
  EXPECT_TRUE(fake.calls("run").empty());

  const std::string failing = R"(out {"type":"result","is_error":true,"result":"Too long"})";
  fake.scenario("run", failing);
  auto single = post(R"({"input":"Hi"})");
  EXPECT_EQ(single.status, 502);
  EXPECT_EQ(json::parse(single.body)["error"]["message"], "Too long");
  EXPECT_EQ(*single.header("x-should-retry"), "false");

  fake.scenario("run", "delta Let me\n" + failing + "\n");
  auto streamed = post(R"({"input":"Hi","stream":true})");
  ASSERT_EQ(streamed.status, 200);
  auto names = eventNames(streamed.body);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "response.failed");
  EXPECT_EQ(names.back(), "error");
  EXPECT_EQ(dataLines(streamed.body).back()["error"]["message"], "Too long");
}

// What an API client meets on a path the agent has no route for.
TEST_F(ResponsesRouteTest, AnUnknownApiPathAnswersInAShapeBothApisRead) {
  auto unknown = post("{}", "/v1/responses/resp_1/cancel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body), json::parse(R"({"type":"error","error":{
    "type":"not_found_error","message":"Unknown endpoint.","code":"not_found","param":null}})"));
  // A route's path asked with another method keeps its route's shape.
  auto wrongMethod = test::exchange(
      port,
      test::get("/v1/responses", {{"Origin", kOrigin}, {"Authorization", "Bearer " + token}}));
  EXPECT_EQ(wrongMethod.status, 404);
  EXPECT_EQ(json::parse(wrongMethod.body)["error"]["type"], "invalid_request_error");
}

}  // namespace
}  // namespace vantorel
