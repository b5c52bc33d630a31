// The connection over real loopback sockets, handing its requests to a plain test function:
// reading one request, the answers it sends itself, and the response operations that
// endpoints call.
#include "claude/FakeClaude.h"
#include "support/ConnectionServer.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackClient;
using Clock = std::chrono::steady_clock;

const test::Headers kPage = {{"Origin", "http://page.test"}};

using test::corsHead;

using ConnectionTest = test::ConnectionServerTest;
using Conn = ConnectionTest::Conn;

// ----- Faults the connection answers itself -----

struct Fault {
  std::string name;
  std::string bytes;
  std::string message;
};

class ParseFault : public ConnectionTest, public ::testing::WithParamInterface<Fault> {};

// Malformed requests get a bare 400: exactly three headers, no CORS even when the request
// named an origin, and the connection closed.
TEST_P(ParseFault, AnsweredWithBareBadRequest) {
  auto r = test::exchange(port, GetParam().bytes);
  std::string body =
      R"({"error":{"code":"bad_request","message":")" + GetParam().message + R"("}})";
  EXPECT_EQ(r.raw,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(r.closed);
}

const std::string kOrigin = "Host: 127.0.0.1\r\nOrigin: http://page.test\r\n";

INSTANTIATE_TEST_SUITE_P(
    Connection, ParseFault,
    ::testing::Values(
        Fault{"NotUTF8", "GET / HTTP/1.1\r\n" + kOrigin + "X: \xff\r\n\r\n", "Malformed request."},
        Fault{"RequestLine", "GET /v1/status HTTP/1.2\r\n" + kOrigin + "\r\n",
              "Malformed request line."},
        Fault{"Header", "GET /v1/status HTTP/1.1\r\n" + kOrigin + "Bad Name: x\r\n\r\n",
              "Malformed header."},
        Fault{"HeaderValue", "GET /v1/status HTTP/1.1\r\n" + kOrigin + "X: a\x01\r\n\r\n",
              "Malformed header value."},
        Fault{"ConflictingLength",
              "POST /v1/pair HTTP/1.1\r\n" + kOrigin +
                  "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
              "Conflicting Content-Length."},
        Fault{"TransferEncoding",
              "POST /v1/pair HTTP/1.1\r\n" + kOrigin + "Transfer-Encoding: chunked\r\n\r\n",
              "Transfer-Encoding is not supported."},
        Fault{"Length", "POST /v1/pair HTTP/1.1\r\n" + kOrigin + "Content-Length: -1\r\n\r\n",
              "Invalid Content-Length."},
        // A block whose lines end in bare line feeds never holds CR LF CR LF: refused as
        // soon as such a line is in, not left waiting.
        Fault{"BareLineFeeds",
              "GET /v1/status HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://page.test\n\n",
              "Lines must end with CRLF."},
        Fault{"BareLineFeedAfterGoodLines", "GET /v1/status HTTP/1.1\r\n" + kOrigin + "X: a\n",
              "Lines must end with CRLF."},
        // Never terminated: rejected as soon as 32769 bytes are in, without waiting for more.
        Fault{"HeadersTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(32769 - 19, 'a'),
              "Request headers too large."}),
    [](const auto& test) { return test.param.name; });

TEST_F(ConnectionTest, HeaderBlockEndingAtTheLimitIsServed) {
  std::string head = "GET /v1/status HTTP/1.1\r\n" + kOrigin + "X: ";
  std::size_t valueSize = 32768 - head.size();
  head.append(valueSize, 'a');
  auto r = test::exchange(port, head + "\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["headers"]["x"].get<std::string>().size(), valueSize);
}

// ----- Reading -----

TEST_F(ConnectionTest, RequestFedByteByByte) {
  std::string bytes = test::request("POST", "/v1/ask?x", kPage, R"({"prompt":"hi"})");
  LoopbackClient client(port);
  for (char c : bytes) {
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = client.readAll();
  ASSERT_EQ(r.status, 200);
  auto echo = nlohmann::json::parse(r.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/v1/ask");
  EXPECT_EQ(echo["body"], R"({"prompt":"hi"})");
}

TEST_F(ConnectionTest, PipelinedSecondRequestIgnored) {
  auto first = test::request("POST", "/v1/pair", kPage, "one");
  auto r = test::exchange(port, first + test::get("/v1/status", kPage));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "one");
  EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos);  // one response only
  EXPECT_TRUE(r.closed);
}

TEST_F(ConnectionTest, ContinueSentOnceWhileTheBodyIsIncomplete) {
  test::Headers headers = kPage;
  headers.emplace_back("Expect", "100-Continue");
  std::string head = test::request("POST", "/v1/pair", headers, "abcdefghi");
  head.resize(head.size() - 9);

  LoopbackClient client(port);
  client.send(head);
  ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  for (std::string piece : {"abc", "def", "ghi"}) {
    client.send(piece);
    std::this_thread::sleep_for(20ms);
  }
  auto r = client.readAll();
  EXPECT_EQ(r.continues, 1);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "abcdefghi");

  // With the body already there, no interim line.
  auto whole = test::exchange(port, test::request("POST", "/v1/pair", headers, "abcdefghi"));
  EXPECT_EQ(whole.continues, 0);
  EXPECT_EQ(whole.status, 200);
}

// An oversize request is handed on once its head is in; the answer comes at once, and the
// connection stays about 3 s, swallowing the rest of the body so that the peer can send it all.
TEST_F(ConnectionTest, OversizeBodyAnsweredAtOnceThenDrained) {
  start([](const Request& req, Conn conn, bool drain) {
    ASSERT_TRUE(req.oversize);
    ASSERT_TRUE(drain);
    conn->sendError(HTTPError(413, "payload_too_large", "Request body exceeds 256 KB."),
                    originOf(req), drain);
  });
  constexpr std::size_t kLength = 600000;
  std::string head = test::request("POST", "/v1/pair", kPage, "x");
  head.replace(head.find("Content-Length: 1"), 17, "Content-Length: " + std::to_string(kLength));
  head.pop_back();

  LoopbackClient client(port);
  client.send(head + std::string(1000, 'a'));
  auto answer = client.readUntil("}}");
  ASSERT_TRUE(answer);
  auto answeredAt = Clock::now();
  auto r = test::parseResponse(*answer);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"payload_too_large","message":"Request body exceeds 256 KB."}})");
  ASSERT_NE(r.header("access-control-allow-origin"), nullptr);

  // The answer ended the server's sending side, but its reading side stays open.
  EXPECT_TRUE(client.send(std::string(kLength - 1000, 'b')));
  auto refused = answeredAt;
  while (Clock::now() - answeredAt < 8s && client.send("c")) {
    std::this_thread::sleep_for(50ms);
    refused = Clock::now();
  }
  EXPECT_GE(refused - answeredAt, 2800ms);
  EXPECT_LE(refused - answeredAt, 5s);
}

TEST_F(ConnectionTest, HalfCloseAfterTheRequestDropsTheAnswer) {
  start([](const Request& req, Conn conn, bool drain) {
    std::this_thread::sleep_for(300ms);  // the peer's end of sending arrives meanwhile
    echo(req, conn, drain);
  });
  LoopbackClient client(port);
  client.send(test::get("/v1/status", kPage));
  client.shutdownSend();
  auto r = client.readAll();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.raw, "");
}

// ----- The request deadline -----

constexpr auto kShortDeadline = 300ms;

struct Late {
  std::string name;
  std::string bytes;
  bool trickled;  // sent a byte every 50 ms, never pausing for longer
};

class RequestDeadline : public ConnectionTest, public ::testing::WithParamInterface<Late> {
 protected:
  void SetUp() override { start(echo, kShortDeadline); }
};

// The deadline counts from the connection's acceptance, however busily the peer sends.
TEST_P(RequestDeadline, AnsweredWithRequestTimeout) {
  const auto began = Clock::now();
  LoopbackClient client(port);
  if (GetParam().trickled) {
    for (char c : GetParam().bytes) {
      if (!client.send(std::string_view(&c, 1))) break;  // the answer came and closed it
      std::this_thread::sleep_for(50ms);
    }
  } else {
    client.send(GetParam().bytes);
  }
  auto r = client.readAll();
  const std::string body =
      R"({"error":{"code":"request_timeout","message":"The request took too long to arrive."}})";
  EXPECT_EQ(r.raw.substr(r.raw.find("HTTP/1.1")),
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(r.closed);
  EXPECT_GE(Clock::now() - began, kShortDeadline);
}

INSTANTIATE_TEST_SUITE_P(
    Connection, RequestDeadline,
    ::testing::Values(
        Late{"NothingSent", "", false},
        Late{"HalfAHeaderBlock", "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOr", false},
        Late{"HalfABody", "POST /v1/pair HTTP/1.1\r\n" + kOrigin + "Content-Length: 10\r\n\r\nabc",
             false},
        Late{"Trickled", "GET /v1/status HTTP/1.1\r\n" + kOrigin + "\r\n", true}),
    [](const auto& test) { return test.param.name; });

// Only the request must arrive in time; the answer may take as long as the endpoint needs.
TEST_F(ConnectionTest, DeadlineDoesNotCutASlowAnswer) {
  start(
      [](const Request& req, Conn conn, bool drain) {
        std::this_thread::sleep_for(3 * kShortDeadline);
        echo(req, conn, drain);
      },
      kShortDeadline);
  auto r = test::exchange(port, test::get("/v1/status", kPage));
  EXPECT_EQ(r.status, 200);
}

// ----- What arriving requests may hold -----

// Until a request is handed on nobody knows whether its sender is paired: what connections
// buffer past their first read buffer comes out of one budget. Past it the answer is 503 at
// once, while small requests, within their first buffer, are still served.
TEST_F(ConnectionTest, ArrivingBytesPastTheirBudgetAreRefused) {
  auto intake = std::make_shared<Intake>();
  intake->arriving->setCap(600 * 1024);
  start(echo, kRequestDeadline, intake);
  const std::string request =
      test::request("POST", "/v1/pair", kPage, std::string(250 * 1024, 'a'));
  const std::string_view most = std::string_view(request).substr(0, request.size() - 10);
  LoopbackClient first(port), second(port), third(port);
  first.send(most);
  ASSERT_TRUE(test::eventually([&] { return intake->arriving->held() > 240 * 1024; }));
  second.send(most);
  ASSERT_TRUE(test::eventually([&] { return intake->arriving->held() > 480 * 1024; }));
  third.send(most);
  auto refused = third.readUntil("}}");
  ASSERT_TRUE(refused);
  auto r = test::parseResponse(*refused);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"code":"busy","message":"Too many requests are arriving at )"
                    R"(once. Try again shortly."}})");
  EXPECT_EQ(test::exchange(port, test::get("/v1/status", kPage)).status, 200);

  first.send(std::string_view(request).substr(most.size()));
  EXPECT_EQ(first.readAll().status, 200);
  EXPECT_TRUE(test::eventually([&] { return intake->arriving->held() < 300 * 1024; }));
  LoopbackClient fourth(port);
  fourth.send(request);
  EXPECT_EQ(fourth.readAll().status, 200);
  second.send(std::string_view(request).substr(most.size()));
  EXPECT_EQ(second.readAll().status, 200);
  EXPECT_TRUE(test::eventually([&] { return intake->arriving->held() == 0; }));
}

// Past the most connections waiting for their request, the oldest gives way to the newest, so
// that idle peers cannot lock every page out until the deadline.
TEST_F(ConnectionTest, OldestWaitingConnectionGivesWayToANewOne) {
  auto intake = std::make_shared<Intake>();
  intake->maxWaiting = 3;
  start(echo, kRequestDeadline, intake);
  LoopbackClient oldest(port), second(port), third(port);
  const std::string request = test::get("/v1/status", kPage);
  for (auto* client : {&oldest, &second, &third}) {
    client->send(std::string_view(request).substr(0, 10));
  }
  EXPECT_EQ(test::exchange(port, request).status, 200);
  auto gaveWay = oldest.readAll();
  EXPECT_TRUE(gaveWay.closed);
  EXPECT_EQ(gaveWay.status, 503);
  EXPECT_EQ(gaveWay.body, R"({"error":{"code":"busy","message":"Too many connections are )"
                          R"(waiting. Try again shortly."}})");
  EXPECT_FALSE(second.closesWithin(200ms));
  second.send(std::string_view(request).substr(10));
  EXPECT_EQ(second.readAll().status, 200);
}

// ----- Response operations -----

TEST_F(ConnectionTest, JSONResponseHeadInOrder) {
  start([](const Request& req, Conn conn, bool) {
    conn->sendJSON(200, "{\"k\":\"\xc3\xa9\"}", originOf(req), false);
  });
  auto r = test::exchange(port, test::get("/v1/status", kPage));
  EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\n" + corsHead("http://page.test") +
                       "Content-Type: application/json\r\nContent-Length: 10\r\n"
                       "Connection: close\r\n\r\n{\"k\":\"\xc3\xa9\"}");
  EXPECT_TRUE(r.closed);
}

TEST_F(ConnectionTest, EventStreamKeepsIssueOrderAcrossThreads) {
  start([](const Request& req, Conn conn, bool) {
    conn->startSSE(*req.header("origin"));
    // Each step on its own thread, one after the other, as a run's queue would.
    std::thread([conn] {
      for (int i = 0; i < 200; ++i) conn->sendEvent("delta", J::object({{"i", i}}));
    }).join();
    std::thread([conn] {
      conn->sendEvent("done", R"({"ok":true})");
      conn->finalSend(std::nullopt, false);
    }).join();
  });
  auto r = test::exchange(port, test::request("POST", "/v1/ask", kPage));
  std::string expected = "HTTP/1.1 200 OK\r\n" + corsHead("http://page.test") +
                         "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Connection: close\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    expected += "event: delta\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
  }
  expected += "event: done\ndata: {\"ok\":true}\n\n";
  EXPECT_EQ(r.raw, expected);
  EXPECT_TRUE(r.closed);
}

TEST_F(ConnectionTest, DisconnectCallbackRunsOnceTheLatestOnly) {
  std::promise<Conn> opened;
  start([&](const Request& req, Conn conn, bool) {
    conn->startSSE(*req.header("origin"));
    opened.set_value(conn);
  });
  std::atomic<int> first = 0, second = 0, late = 0;
  std::promise<void> secondRan, lateRan;
  {
    LoopbackClient client(port);
    client.send(test::request("POST", "/v1/ask", kPage));
    ASSERT_TRUE(client.readUntil("\r\n\r\n"));
    auto conn = opened.get_future().get();
    conn->setOnDisconnect([&] { ++first; });
    conn->setOnDisconnect([&] {
      if (++second == 1) secondRan.set_value();
    });
    ASSERT_EQ(second, 0);
    client.close();
    ASSERT_EQ(secondRan.get_future().wait_for(5s), std::future_status::ready);
    conn->setOnDisconnect([&] {
      ++late;
      lateRan.set_value();
    });
    ASSERT_EQ(lateRan.get_future().wait_for(5s), std::future_status::ready);
    conn->sendEvent("delta", "{}");  // on a closed connection: lost, nothing else
    conn->finalSend(std::nullopt, false);
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vantorel
