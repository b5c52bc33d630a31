// The dispatcher over loopback: host and origin policy, preflight, routing and failures.
// Routing is tested against the real endpoints; the policy and the failure answers with a
// stand-in for every endpoint, which may throw what no real one does.
#include "server/Checks.h"
#include "server/PairedServer.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

namespace vantorel {
namespace {

const std::string kCors = test::corsHead("http://page.test");

using DispatcherTest = test::StandInServerTest;
using Conn = VantorelServer::ConnPtr;

struct Policy {
  std::string name;
  std::optional<std::string> host;    // nullopt: no Host header
  std::optional<std::string> origin;  // nullopt: no Origin header
  std::string method;
  int status;
  std::string code;  // empty when the request passes
};

class HostAndOrigin : public DispatcherTest, public ::testing::WithParamInterface<Policy> {};

// Requests that fail the policy get a bare error; the others reach an endpoint (or the 404)
// and carry the CORS headers.
TEST_P(HostAndOrigin, DecideWhetherARequestIsServed) {
  const auto& c = GetParam();
  std::string bytes = c.method + " /v1/status HTTP/1.1\r\n";
  bytes += c.host ? "Host: " + *c.host + "\r\n" : "";
  bytes += c.origin ? "Origin: " + *c.origin + "\r\n" : "";
  auto r = test::exchange(port, bytes + "\r\n");
  EXPECT_EQ(r.status, c.status);
  if (c.code.empty()) {
    EXPECT_NE(r.header("access-control-allow-origin"), nullptr);
  } else {
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], c.code);
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(r.headers.size(), 3u);
  }
}

const std::string kPage = "http://page.test";

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, HostAndOrigin,
    ::testing::Values(
        Policy{"LoopbackAddress", "127.0.0.1", kPage, "GET", 200, ""},
        Policy{"LocalhostAnyCaseWithPort", "LOCALHOST:47821", kPage, "GET", 200, ""},
        Policy{"BracketedIPv6WithPort", "[::1]:47821", kPage, "GET", 200, ""},
        Policy{"OriginOfAnyScheme", "localhost", "chrome-extension://abc", "GET", 200, ""},
        Policy{"BareIPv6", "::1", kPage, "GET", 403, "bad_host"},
        Policy{"PortNotDigits", "localhost:abc", kPage, "GET", 403, "bad_host"},
        Policy{"EmptyPort", "localhost:", kPage, "GET", 403, "bad_host"},
        Policy{"OtherName", "evil.test", kPage, "GET", 403, "bad_host"},
        Policy{"LookAlikeSuffix", "127.0.0.1.evil.test", kPage, "GET", 403, "bad_host"},
        Policy{"NoHost", std::nullopt, kPage, "GET", 403, "bad_host"},
        Policy{"HostCheckedFirst", "evil.test", std::nullopt, "GET", 403, "bad_host"},
        Policy{"NoOrigin", "127.0.0.1", std::nullopt, "GET", 400, "origin_required"},
        Policy{"EmptyOrigin", "127.0.0.1", "", "GET", 400, "origin_required"},
        Policy{"NoOriginPreflight", "127.0.0.1", std::nullopt, "OPTIONS", 400, "origin_required"},
        Policy{"NullOrigin", "127.0.0.1", "null", "GET", 400, "bad_request"},
        Policy{"OriginWithoutScheme", "127.0.0.1", "//page.test", "GET", 400, "bad_request"},
        Policy{"OriginWithSpace", "127.0.0.1", "http://pa ge.test", "GET", 400, "bad_request"}),
    [](const auto& test) { return test.param.name; });

TEST_F(DispatcherTest, PreflightAnsweredForAnyPath) {
  for (std::string target : {"/v1/status", "/nowhere?x=1", "/"}) {
    auto r = test::exchange(port, test::request("OPTIONS", target, {{"Origin", kPage}}));
    EXPECT_EQ(r.raw, "HTTP/1.1 204 No Content\r\n" + kCors + "Connection: close\r\n\r\n") << target;
  }
}

struct Route {
  std::string name;
  std::string method, target;
  std::string endpoint;  // empty: not routed
  // Not routed: whether the path is no route's, so the 404 takes the shape API clients read.
  bool unknownPath = false;
};

class Routing : public test::PairedServerTest, public ::testing::WithParamInterface<Route> {};

// What each real endpoint answers the paired page's token with no body: something no other
// endpoint answers.
std::string endpointBehind(const test::Response& r) {
  auto body = nlohmann::json::parse(r.body);
  if (r.status == 200 && body.value("name", "") == "vantorel") return "status";
  if (r.status == 200 && body == nlohmann::json{{"ok", true}}) return "unpair";
  std::string message = body["error"].value("message", "");
  if (r.status == 400 && message == "appName must be 1-60 characters.") return "pair";
  if (r.status == 400 && message == "prompt must be 1-100000 characters.") return "ask";
  return "unknown: " + r.raw;
}

TEST_P(Routing, MatchesMethodAndPathExactly) {
  const auto& c = GetParam();
  auto r = test::exchange(
      port, test::request(c.method, c.target,
                          {{"Origin", test::kPairedOrigin}, {"Authorization", "Bearer " + token}}));
  if (c.endpoint.empty()) {
    std::string body =
        c.unknownPath
            ? R"({"type":"error","error":{"code":"not_found","message":"Unknown endpoint.",)"
              R"("param":null,"type":"not_found_error"}})"
            : R"({"error":{"code":"not_found","message":"Unknown endpoint."}})";
    EXPECT_EQ(r.raw, "HTTP/1.1 404 Not Found\r\n" + test::corsHead(test::kPairedOrigin) +
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  } else {
    EXPECT_EQ(endpointBehind(r), c.endpoint);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Routing,
    ::testing::Values(Route{"GetStatus", "GET", "/v1/status", "status"},
                      Route{"StatusWithQuery", "GET", "/v1/status?verbose", "status"},
                      Route{"PostPair", "POST", "/v1/pair", "pair"},
                      Route{"DeletePair", "DELETE", "/v1/pair", "unpair"},
                      Route{"PostAsk", "POST", "/v1/ask", "ask"},
                      Route{"PostStatus", "POST", "/v1/status", ""},
                      Route{"GetPair", "GET", "/v1/pair", ""},
                      Route{"CapitalInPath", "GET", "/v1/Status", "", true},
                      Route{"TrailingSlash", "GET", "/v1/status/", "", true},
                      Route{"EncodedQuestionMark", "GET", "/v1/status%3F", "", true},
                      Route{"PutAsk", "PUT", "/v1/ask", ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DispatcherTest, EndpointFailuresCarryCORS) {
  start([](std::string_view name, const Request&, Conn, const std::string&) {
    if (name == "status") throw HTTPError(409, "busy", "Busy now.");
    if (name == "pair") throw std::runtime_error("disk on fire");
    throw 42;
  });
  auto busy = test::exchange(port, test::get("/v1/status", {{"Origin", kPage}}));
  std::string body = R"({"error":{"code":"busy","message":"Busy now."}})";
  EXPECT_EQ(busy.raw, "HTTP/1.1 409 Conflict\r\n" + kCors +
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  body = R"({"error":{"code":"internal_error","message":"Internal error."}})";
  for (std::string method : {"POST", "DELETE"}) {
    auto internal = test::exchange(port, test::request(method, "/v1/pair", {{"Origin", kPage}}));
    EXPECT_EQ(internal.raw, "HTTP/1.1 500 Internal Server Error\r\n" + kCors +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body);
  }
}

// Endpoints run on the worker pool: one that blocks its thread (as a slow disk would) holds
// up no other request, and refusals and preflights never wait for the pool at all.
TEST_F(DispatcherTest, ABlockedEndpointHoldsUpNoOtherRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([released](std::string_view name, const Request&, Conn conn, const std::string& origin) {
    if (name == "pair") released.wait();
    conn->sendJSON(200, "{}", origin, false);
  });
  std::vector<std::unique_ptr<test::LoopbackClient>> blocked;
  for (int i = 0; i < 8; ++i) {  // more than the pool has threads
    blocked.push_back(std::make_unique<test::LoopbackClient>(port));
    blocked.back()->send(test::request("POST", "/v1/pair", {{"Origin", kPage}}));
  }
  EXPECT_EQ(test::exchange(port, test::request("OPTIONS", "/v1/ask", {{"Origin", kPage}})).status,
            204);
  EXPECT_EQ(test::exchange(port, test::get("/v1/nothing", {{"Origin", kPage}})).status, 404);
  EXPECT_EQ(test::exchange(port, test::get("/v1/status", {{"Host", "evil.example"}})).status, 403);
  release.set_value();
  for (auto& client : blocked) EXPECT_EQ(client->readAll().status, 200);
}

// ----- Request helpers -----

Request withHeader(const std::string& name, const std::string& value) {
  Request req;
  req.headers[name] = value;
  return req;
}

TEST(Bearer, TakesTheOneTokenAfterTheScheme) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER \t x.y-z_=", "x.y-z_="},
      {"Bearer\xc2\xa0tok", "tok"},  // Unicode white space counts as \s
      {"Bearer a b", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer abc\xe2\x80\x83", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearer(withHeader("authorization", c.header)), c.token) << c.header;
  }
  EXPECT_EQ(bearer(Request{}), std::nullopt);
}

// Only an origin as a browser serializes it passes: scheme "://" host [":" port].
TEST(AdmittedOrigin, OnlySerializedOrigins) {
  const char* admitted[] = {
      "http://localhost:5173",
      "https://x.test",
      "https://a_b.sub.example.com",
      "https://xn--bcher-kva.example",
      "http://127.0.0.1:8080",
      "http://[::1]:3000",
      "http://[2001:db8::8a2e:370:7334]",
      "http://x.test:1",
      "http://x.test:65535",
      "ws://x.test",
      "chrome-extension://abcdefghijklmnopabcdefghijklmnop",
      "moz-extension://2a7ba4f5-d7e0-d142-b95b-ff7ad8789b30",
      "safari-web-extension://E8B1D9C6-3F5C-4D2A-9A0B-1C2D3E4F5A6B",  // opaque: case kept
      "tauri://localhost",
  };
  const char* refused[] = {"https://x.test/path",
                           "https://user:pw@x.test",
                           "HTTPS://X.TEST",
                           "https://X.test",
                           "Https://x.test",
                           "https://x.test.",
                           "https://.x.test",
                           "https://x..test",
                           "a:",
                           "javascript:alert(1)",
                           "https://x.test#frag",
                           "https://x.test?q",
                           "https://x.test/",
                           "https://a.test,https://b.test",
                           "https://a.test https://b.test",
                           "http://x.test:0",
                           "http://x.test:065535",
                           "http://x.test:65536",
                           "http://x.test:",
                           "http://x.test:80:80",
                           "http://x.test:+80",
                           "http://",
                           "http://:80",
                           "//x.test",
                           "://x.test",
                           "1http://x.test",
                           "h_ttp://x.test",
                           "http://ex%41mple.test",
                           "http://b\xc3\xbc",
                           "cher.example",
                           "http://x\ttest",
                           "http://1.2.3",
                           "http://01.2.3.4",
                           "http://256.0.0.1",
                           "http://1.2.3.4.5",
                           "http://0x7f.0.0.1",
                           "http://a.0x1f",
                           "http://[::1",
                           "http://[::1]x",
                           "http://[::1]:0",
                           "http://[::g]",
                           "http://[::FFFF]",
                           "http://[::ffff:1.2.3.4]",
                           "http://[fe80::1%25eth0]",
                           "http://::1",
                           "chrome-extension://",
                           "chrome-extension://abc/",
                           "chrome-extension://abc.",
                           "chrome-extension://[::1]",
                           "file://",
                           "null"};
  for (const char* origin : admitted) {
    Request req = withHeader("origin", origin);
    req.headers["host"] = "127.0.0.1";
    EXPECT_NO_THROW(admittedOrigin(req)) << origin;
  }
  for (const char* origin : refused) {
    Request req = withHeader("origin", origin);
    req.headers["host"] = "127.0.0.1";
    try {
      admittedOrigin(req);
      ADD_FAILURE() << origin;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, 400) << origin;
      EXPECT_EQ(e.code, "bad_request") << origin;
      EXPECT_EQ(e.message, "Invalid Origin header.") << origin;
    }
  }
}

// What a refusal extends to: the registrable domain of a web origin's host, or nothing.
TEST(SiteOf, RegistrableDomainOfWebOriginsOnly) {
  struct Case {
    const char* origin;
    std::optional<std::string> site;
  } cases[] = {
      {"https://a.example.com", "example.com"},
      {"http://b.example.com:8080", "example.com"},
      {"https://example.com", "example.com"},
      {"https://a.b.example.co.uk", "example.co.uk"},
      {"https://evil.github.io", "evil.github.io"},  // a private suffix: each site its own
      {"https://a.b.test", "b.test"},
      {"https://com", std::nullopt},
      {"https://co.uk", std::nullopt},
      {"http://intranet", std::nullopt},
      {"http://localhost:5173", std::nullopt},
      {"http://a.localhost:3000", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://127.9.9.9", std::nullopt},
      {"http://192.168.1.20", std::nullopt},
      {"http://[::1]:3000", std::nullopt},
      {"http://[2001:db8::1]", std::nullopt},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", std::nullopt},
      {"tauri://app.example.com", std::nullopt},
      {"https://x.test/path", std::nullopt},  // not an origin at all
  };
  for (const auto& c : cases) EXPECT_EQ(siteOf(c.origin), c.site) << c.origin;
}

Request withBody(const std::string& body) {
  Request req;
  req.body = body;
  return req;
}

TEST(JsonBody, BlankIsEmptyObjectAndObjectsKeepTheirKinds) {
  for (std::string blank : {"", " \r\n\t", "\xe2\x80\x83\xc2\xa0 ", "\xe3\x80\x80"}) {
    EXPECT_EQ(jsonBody(withBody(blank)), nlohmann::json::object()) << blank;
  }
  auto value = jsonBody(withBody(R"( {"a":null,"b":1,"c":true,"d":"x","e":[],"f":{}} )"));
  EXPECT_TRUE(value["a"].is_null());
  EXPECT_TRUE(value["b"].is_number());
  EXPECT_TRUE(value["c"].is_boolean());
  EXPECT_EQ(value.size(), 6u);
}

TEST(JsonBody, RejectsWhatIsNotOneObject) {
  for (std::string body : {"[]", "\"x\"", "1", "null", "{", "{}{}", "{\"a\":1,}", "{'a':1}", "\xff",
                           "{\"a\":\"\xff\"}", "\xc2\xa0{}", "{} //"}) {
    try {
      jsonBody(withBody(body));
      ADD_FAILURE() << body;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, "Body must be a JSON object.");
    }
  }
  Request oversize;
  oversize.oversize = true;
  try {
    jsonBody(oversize);
    ADD_FAILURE();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 413);
    EXPECT_EQ(e.code, "payload_too_large");
    EXPECT_EQ(e.message, "Request body exceeds 256 KB.");
  }
}

// Read within limits far past any route's requests, and stopped as soon as the text passes
// one: nesting, and the number of values (containers included).
TEST(JsonBody, RefusesDeepNestingAndTooManyValuesWhileReading) {
  auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto values = [](std::size_t count) {  // the object, its array and count - 2 numbers
    std::string body = "{\"a\":[";
    for (std::size_t i = 2; i < count; ++i) body += i == 2 ? "1" : ",1";
    return body + "]}";
  };
  EXPECT_EQ(jsonBody(withBody(nested(kMaxJsonDepth))).size(), 1u);
  EXPECT_EQ(jsonBody(withBody(values(kMaxJsonValues)))["a"].size(), kMaxJsonValues - 2);
  const std::string tooDeep = "Body must not nest deeper than 64 levels.";
  const std::string tooMany = "Body must hold at most 100000 values.";
  const std::pair<std::string, std::string> refused[] = {
      {nested(kMaxJsonDepth + 1), tooDeep},
      {"{\"messages\":" + std::string(1 << 20, '['), tooDeep},  // never closed
      {values(kMaxJsonValues + 1), tooMany},
      {"{\"a\":[" + std::string(200000, ' ') + "[]" +
           [] {
             std::string rest;
             for (std::size_t i = 0; i < kMaxJsonValues; ++i) rest += ",[]";
             return rest;
           }() +
           "]}",
       tooMany},
  };
  for (const auto& [body, message] : refused) {
    try {
      jsonBody(withBody(body));
      ADD_FAILURE() << body.substr(0, 40);
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, message) << body.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace vantorel
