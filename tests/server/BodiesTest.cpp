// Large request bodies over loopback: read only for a paired page on a route that takes them,
// within a cap on the bytes held across connections.
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using testing::eventually;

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
  if (bearer == "other") bearer = testing::storePairing("http://other.test", "Other");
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
                R"({"error":{"code":"not_found","message":"Unknown endpoint."}})"}),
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

}  // namespace
}  // namespace vantorel
