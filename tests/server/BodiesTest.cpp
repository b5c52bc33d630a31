// Large request bodies over loopback: read only for a paired page on a route that takes them,
// within a cap on the bytes held across connections.
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantorel {
namespace {

using test::eventually;

constexpr const char* kOrigin = test::kPairedOrigin;
constexpr std::size_t kFiveMB = 5 * 1024 * 1024;

// A request's header block declaring a body of length bytes, without the body.
std::string head(const std::string& path, const std::optional<std::string>& bearer,
                 std::size_t length, const std::string& origin = kOrigin) {
  test::Headers headers = {{"Origin", origin}, {"Content-Type", "application/json"}};
  if (bearer) headers.emplace_back("Authorization", "Bearer " + *bearer);
  headers.emplace_back("Content-Length", std::to_string(length));
  return test::request("POST", path, headers);
}

const std::string kImageStart =
    R"({"prompt":"What is it?","images":[{"mediaType":"image/png","data":")";
const std::string kImageEnd = R"("}]})";

// The base64 data that fills an ask body of length bytes.
std::size_t imageData(std::size_t length) {
  return (length - kImageStart.size() - kImageEnd.size()) / 4 * 4;
}

// An ask body of exactly length bytes: its image data fills what the rest leaves, spaces the
// remainder.
std::string askWithImage(std::size_t length) {
  const std::size_t data = imageData(length);
  return kImageStart + std::string(data, 'A') + "\"}]" +
         std::string(length - kImageStart.size() - data - kImageEnd.size(), ' ') + "}";
}

// The answer that came before the server closes or drains; the body may still be unsent.
test::Response answerOf(test::LoopbackClient& client) {
  auto raw = client.readUntil("}}");
  return raw ? test::parseResponse(*raw) : test::Response{};
}

class BodiesTest : public test::PairedServerTest {};

struct Refused {
  const char* name;
  std::string path;
  std::optional<std::string> bearer;  // "token": the paired page's own
  std::string origin;
  std::size_t length;
  int status;
  std::string error;
};

class RefusedUnread : public BodiesTest, public ::testing::WithParamInterface<Refused> {};

// The answer comes while the client has sent nothing of its body: the server read none of it
// and holds none of it.
TEST_P(RefusedUnread, AnswersBeforeTheBodyIsSent) {
  const auto& c = GetParam();
  std::optional<std::string> bearer = c.bearer;
  if (bearer == "token") bearer = token;
  if (bearer == "other") bearer = test::storePairing("http://other.test", "Other");
  test::LoopbackClient client(port);
  client.send(head(c.path, bearer, c.length, c.origin));
  auto r = answerOf(client);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.error);
  EXPECT_EQ(server->bodyBudget().held(), 0u);
  EXPECT_TRUE(fake.calls("run").empty());
}

const std::string kNotPaired = R"({"error":{"code":"unauthorized","message":"Not paired."}})";
const std::string k256KB =
    R"({"error":{"code":"payload_too_large","message":"Request body exceeds 256 KB."}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUnread,
    ::testing::Values(
        Refused{"noToken", "/v1/ask", std::nullopt, kOrigin, kFiveMB, 401, kNotPaired},
        Refused{"wrongToken", "/v1/ask", "not-a-token", kOrigin, kFiveMB, 401, kNotPaired},
        Refused{"otherOriginsToken", "/v1/ask", "other", kOrigin, kFiveMB, 401, kNotPaired},
        Refused{"tokenFromAnotherOrigin", "/v1/ask", "token", "http://evil.test", kFiveMB, 401,
                kNotPaired},
        Refused{
            "pastThirtyTwoMB", "/v1/ask", "token", kOrigin, kMaxLargeBody + 1, 413,
            R"({"error":{"code":"payload_too_large","message":"Request body exceeds 32 MB."}})"},
        // Every other route keeps 256 KB, token or not.
        Refused{"pairRoute", "/v1/pair", "token", kOrigin, kMaxBody + 1, 413, k256KB},
        Refused{"unknownRoute", "/v1/other", "token", kOrigin, kFiveMB, 404,
                R"({"type":"error","error":{"code":"not_found","message":"Unknown endpoint.",)"
                R"("param":null,"type":"not_found_error"}})"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(BodiesTest, PairedPageSendsAFiveMegabyteImage) {
  const std::string body = askWithImage(kFiveMB);
  ASSERT_EQ(body.size(), kFiveMB);
  test::LoopbackClient client(port);
  // Expect: the interim answer comes once the body is admitted, and only then.
  test::Headers headers = {{"Origin", kOrigin},
                           {"Authorization", "Bearer " + token},
                           {"Content-Length", std::to_string(body.size())},
                           {"Expect", "100-continue"}};
  client.send(test::request("POST", "/v1/ask", headers));
  ASSERT_TRUE(client.readUntil("100 Continue"));
  client.send(body);
  auto r = client.readAll();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("event: done"), std::string::npos) << r.body.substr(0, 300);
  auto calls = fake.calls("run");
  ASSERT_EQ(calls.size(), 1u);
  const auto& content = calls[0]["input"].at(0)["message"]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["text"], "What is it?");
  EXPECT_EQ(content[1]["source"]["data"].get_ref<const std::string&>().size(), imageData(kFiveMB));
  EXPECT_TRUE(eventually([&] { return server->bodyBudget().held() == 0; }));
}

TEST_F(BodiesTest, PastTheCapOnHeldBodiesTheAnswerIs503) {
  constexpr std::size_t kOneMB = 1024 * 1024;
  server->bodyBudget().setCap(kOneMB + kOneMB / 2);
  const std::string body = askWithImage(kOneMB);
  // The first holds its share while its body is on the way.
  test::LoopbackClient first(port);
  first.send(head("/v1/ask", token, body.size()));
  first.send(std::string_view(body).substr(0, 1000));
  ASSERT_TRUE(eventually([&] { return server->bodyBudget().held() == body.size(); }));

  test::LoopbackClient second(port);
  second.send(head("/v1/ask", token, body.size()));
  auto refused = answerOf(second);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":{"code":"busy","message":"Too many large requests are )"
                          R"(arriving at once. Try again shortly."}})");
  EXPECT_EQ(*refused.header("access-control-allow-origin"), kOrigin);

  first.send(std::string_view(body).substr(1000));
  EXPECT_EQ(first.readAll().status, 200);
  // Given back once the request is done with, so the next one fits.
  ASSERT_TRUE(eventually([&] { return server->bodyBudget().held() == 0; }));
  test::LoopbackClient third(port);
  third.send(head("/v1/ask", token, body.size()) + body);
  EXPECT_EQ(third.readAll().status, 200);
}

struct ShapeCase {
  const char* name;
  std::string path;
  bool withToken;
  std::string body;
  std::string message;
};

class JsonShape : public BodiesTest, public ::testing::WithParamInterface<ShapeCase> {};

// Every route reads its body through the one reader, with its limits: the answer is the
// route's own 400 naming the limit, in the shape of the API it speaks.
TEST_P(JsonShape, PastTheLimitsIsTheRoutes400) {
  const auto& c = GetParam();
  test::Headers headers = {{"Origin", kOrigin}, {"Content-Type", "application/json"}};
  if (c.withToken) headers.emplace_back("Authorization", "Bearer " + token);
  auto r = test::exchange(port, test::request("POST", c.path, headers, c.body));
  EXPECT_EQ(r.status, 400);
  auto error = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(error.is_object()) << r.body.substr(0, 300);
  EXPECT_EQ(error["error"]["message"], c.message) << r.body.substr(0, 300);
  EXPECT_TRUE(fake.calls("run").empty());
}

const std::string kTooDeep = "Body must not nest deeper than 64 levels.";
const std::string kTooMany = "Body must hold at most 100000 values.";
// 4 MB of "[" after the member, never closed: before the limit, a tree of a million arrays.
const std::string kDeep = "{\"messages\":" + std::string(4 << 20, '[');
// 200,000 one-byte values in 400 KB, and 100,001 in 200 KB for the route of 256 KB bodies.
const std::string kFlat = "{\"messages\":[1" + [] {
  std::string rest;
  for (int i = 0; i < 200000; ++i) rest += ",1";
  return rest;
}() + "]}";
const std::string kFlatSmall = "{\"appName\":[1" + [] {
  std::string rest;
  for (int i = 0; i < 100000; ++i) rest += ",1";
  return rest;
}() + "]}";

INSTANTIATE_TEST_SUITE_P(
    Routes, JsonShape,
    ::testing::Values(ShapeCase{"AskDeep", "/v1/ask", true, kDeep, kTooDeep},
                      ShapeCase{"ChatDeep", "/v1/chat/completions", true, kDeep, kTooDeep},
                      ShapeCase{"MessagesDeep", "/v1/messages", true, kDeep, kTooDeep},
                      ShapeCase{"ChatFlat", "/v1/chat/completions", true, kFlat, kTooMany},
                      ShapeCase{"PairFlat", "/v1/pair", false, kFlatSmall, kTooMany}),
    [](const auto& test) { return std::string(test.param.name); });

// Three half-sent bodies of one site once held the whole budget, and another site's picture
// was refused: no site holds more than a third.
TEST_F(BodiesTest, NoSiteHoldsMoreThanAThirdOfTheBudget) {
  EXPECT_EQ(server->bodyBudget().perHolder(), kMaxBufferedBodies / 3);
  constexpr std::size_t kOneMB = 1024 * 1024;
  server->bodyBudget().setCap(3 * kOneMB, kOneMB);
  const std::string body = askWithImage(kOneMB - 1000);
  test::LoopbackClient first(port);
  first.send(head("/v1/ask", token, body.size()));
  first.send(std::string_view(body).substr(0, 1000));
  ASSERT_TRUE(eventually([&] { return server->bodyBudget().held() == body.size(); }));

  // Another origin of the same site shares its part.
  const std::string sameSite = "http://b.app.test";
  const std::string sameSiteToken = test::storePairing(sameSite, "Same Site");
  test::LoopbackClient second(port);
  second.send(head("/v1/ask", sameSiteToken, body.size(), sameSite));
  EXPECT_EQ(answerOf(second).status, 503);

  const std::string other = "http://other.test";
  const std::string otherToken = test::storePairing(other, "Other");
  test::LoopbackClient third(port);
  third.send(head("/v1/ask", otherToken, body.size(), other) + body);
  EXPECT_EQ(third.readAll().status, 200);

  first.send(std::string_view(body).substr(1000));
  EXPECT_EQ(first.readAll().status, 200);
}

class StalledBodies : public BodiesTest {
 protected:
  // Short, so that a body that stops arriving is given up on soon.
  void installHooks(VantorelServer& s) override { s.requestDeadline = kStall; }
  static constexpr auto kStall = std::chrono::milliseconds(1000);
};

// A body that stops arriving is dropped when it has sent nothing for the request deadline, and
// its bytes are free again; one that keeps coming may take longer.
TEST_F(StalledBodies, ABodyThatStopsArrivingIsDroppedAtTheReadDeadline) {
  const std::string body = askWithImage(kFiveMB);
  test::LoopbackClient stalled(port, std::chrono::seconds(10));
  stalled.send(head("/v1/ask", token, body.size()));
  stalled.send(std::string_view(body).substr(0, 1000));
  ASSERT_TRUE(eventually([&] { return server->bodyBudget().held() == body.size(); }));
  auto dropped = answerOf(stalled);
  EXPECT_EQ(dropped.status, 408);
  EXPECT_TRUE(eventually([&] { return server->bodyBudget().held() == 0; }));

  test::LoopbackClient slow(port, std::chrono::seconds(20));
  slow.send(head("/v1/ask", token, body.size()));
  const std::size_t kPieces = 8;  // one every kStall / 4: twice the request deadline in all
  const std::size_t piece = body.size() / kPieces + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(kStall / 4);
    ASSERT_TRUE(slow.send(std::string_view(body).substr(at, piece)));
  }
  EXPECT_EQ(slow.readAll().status, 200);
}

}  // namespace
}  // namespace vantorel
