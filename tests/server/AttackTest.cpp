// Hostile requests against the real endpoints: foreign host names, foreign or forged origins,
// and where the bearer token may and may not show up. "No handler ran" is proven by what the
// handlers would leave behind: a question to the user, a pairings change, a Claude Code start.
#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace vantorel {
namespace {

using test::eventually;
using test::FakeClaudeHome;
using test::readFile;

const std::string kOrigin = test::kPairedOrigin;

using test::activeRuns;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AttackTest : public test::PairedServerTest {
 protected:
  void installHooks(VantorelServer& target) override {
    target.approve = [this](const std::string&, const std::string&, ApprovalReply reply) {
      ++questions_;
      reply(true);
    };
    target.onPairingsChanged = [this] { ++changes_; };
  }

  // Nothing a handler does happened: no question, no pairings change, no Claude Code start
  // (the status and ask handlers both consult Claude Code first), the pairing still works.
  void expectNoHandlerRan() {
    EXPECT_EQ(questions_.load(), 0);
    EXPECT_EQ(changes_.load(), 0);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token).has_value());
  }

  std::atomic<int> questions_{0};
  std::atomic<int> changes_{0};
};

// One request to every route, in raw form so that the host lines and target are the test's.
struct Route {
  std::string method, path, body;
};
const Route kRoutes[] = {
    {"GET", "/v1/status", ""},  {"POST", "/v1/pair", R"({"appName":"Evil"})"},
    {"DELETE", "/v1/pair", ""}, {"POST", "/v1/ask", R"({"prompt":"hi"})"},
    {"OPTIONS", "/v1/ask", ""},
};

std::string rawRequest(const Route& route, const std::string& target, const std::string& hostLines,
                       const std::string& originLine, const std::string& token) {
  std::string out = route.method + " " + target + " HTTP/1.1\r\n" + hostLines + originLine +
                    "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  if (!route.body.empty()) out += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  return out + "\r\n" + route.body;
}

struct Refused {
  std::string name;
  std::string hostLines;  // complete header lines
  std::string target;     // empty: the route's path
  int status;
  std::string body;
};

const std::string kBadHost =
    R"({"error":{"code":"bad_host","message":"Requests must be sent to 127.0.0.1."}})";
const std::string kBadLine =
    R"({"error":{"code":"bad_request","message":"Malformed request line."}})";

class HostAttack : public AttackTest, public ::testing::WithParamInterface<Refused> {};

// Every route, preflight included, gets the same bare refusal and reaches no handler.
TEST_P(HostAttack, RefusedBeforeAnyHandler) {
  const auto& c = GetParam();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.method + " " + route.path);
    std::string target = c.target.empty() ? route.path : c.target;
    auto r = test::exchange(
        port, rawRequest(route, target, c.hostLines, "Origin: " + kOrigin + "\r\n", token));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
    EXPECT_TRUE(r.closed);
  }
  expectNoHandlerRan();
}

INSTANTIATE_TEST_SUITE_P(
    Attack, HostAttack,
    ::testing::Values(
        Refused{"OtherName", "Host: evil.example\r\n", "", 403, kBadHost},
        Refused{"LoopbackNameAsSubdomain", "Host: localhost.evil.example\r\n", "", 403, kBadHost},
        Refused{"LoopbackAddressAsSubdomain", "Host: 127.0.0.1.evil.example:47821\r\n", "", 403,
                kBadHost},
        Refused{"TrailingDot", "Host: localhost.\r\n", "", 403, kBadHost},
        Refused{"TrailingDotWithPort", "Host: localhost.:47821\r\n", "", 403, kBadHost},
        Refused{"Empty", "Host: \r\n", "", 403, kBadHost},
        Refused{"Missing", "", "", 403, kBadHost},
        Refused{"PortOnly", "Host: :47821\r\n", "", 403, kBadHost},
        Refused{"TwoHostsSame", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "", 403, kBadHost},
        Refused{"TwoHostsOneForeign", "Host: 127.0.0.1:47821\r\nHost: evil.example\r\n", "", 403,
                kBadHost},
        Refused{"TrailingWord", "Host: 127.0.0.1:47821 x\r\n", "", 403, kBadHost},
        Refused{"UserInfo", "Host: evil.example@127.0.0.1\r\n", "", 403, kBadHost},
        Refused{"ZeroPaddedAddress", "Host: 127.000.000.001\r\n", "", 403, kBadHost},
        Refused{"DecimalAddress", "Host: 2130706433\r\n", "", 403, kBadHost},
        Refused{"AbsoluteFormToLoopback", "Host: 127.0.0.1\r\n", "http://127.0.0.1:47821/v1/status",
                400, kBadLine},
        Refused{"AbsoluteFormToOtherHost", "Host: 127.0.0.1\r\n", "http://evil.example/v1/status",
                400, kBadLine},
        Refused{"AuthorityForm", "Host: 127.0.0.1\r\n", "127.0.0.1:47821", 400, kBadLine}),
    [](const auto& test) { return test.param.name; });

struct OriginRefusal {
  std::string name;
  std::string originLine;
  std::string code;
};

class OriginAttack : public AttackTest, public ::testing::WithParamInterface<OriginRefusal> {};

TEST_P(OriginAttack, RefusedBeforeAnyHandler) {
  const auto& c = GetParam();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.method + " " + route.path);
    auto r = test::exchange(
        port, rawRequest(route, route.path, "Host: 127.0.0.1:47821\r\n", c.originLine, token));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["error"]["code"], c.code);
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
  }
  expectNoHandlerRan();
}

INSTANTIATE_TEST_SUITE_P(
    Attack, OriginAttack,
    ::testing::Values(
        OriginRefusal{"Null", "Origin: null\r\n", "bad_request"},
        OriginRefusal{"Missing", "", "origin_required"},
        OriginRefusal{"Empty", "Origin: \r\n", "origin_required"},
        OriginRefusal{"Blank", "Origin:    \r\n", "origin_required"},
        OriginRefusal{"NoScheme", "Origin: app.test\r\n", "bad_request"},
        // No browser sends these; echoed in CORS they would grant odd things.
        OriginRefusal{"Path", "Origin: http://app.test/path\r\n", "bad_request"},
        OriginRefusal{"UserInfo", "Origin: https://user:pw@app.test\r\n", "bad_request"},
        OriginRefusal{"UpperCase", "Origin: HTTP://APP.TEST\r\n", "bad_request"},
        OriginRefusal{"TrailingDot", "Origin: http://app.test.\r\n", "bad_request"},
        OriginRefusal{"SchemeOnly", "Origin: a:\r\n", "bad_request"},
        OriginRefusal{"Script", "Origin: javascript:alert(1)\r\n", "bad_request"},
        OriginRefusal{"Fragment", "Origin: http://app.test#frag\r\n", "bad_request"},
        OriginRefusal{"List", "Origin: http://app.test,https://b.test\r\n", "bad_request"},
        OriginRefusal{"PortZero", "Origin: http://app.test:0\r\n", "bad_request"},
        OriginRefusal{"PortLeadingZero", "Origin: http://app.test:065535\r\n", "bad_request"},
        OriginRefusal{"PortTooLarge", "Origin: http://app.test:65536\r\n", "bad_request"}),
    [](const auto& test) { return test.param.name; });

// Origins that resemble the paired one, or are paired themselves, presenting its token: the
// token is bound to the exact origin, so none of them is paired by it.
TEST_F(AttackTest, AnotherOriginCannotUseAPairedOriginsToken) {
  test::storePairing("http://other.test", "Other");
  const std::string origins[] = {
      "http://other.test",   // paired itself, with a token of its own
      "https://app.test",    // another scheme
      "http://app.test:80",  // the default port spelt out
      "http://app.test.evil.example",
      "http://app.tes",
      "http://xapp.test",
  };
  for (const auto& origin : origins) {
    SCOPED_TRACE(origin);
    test::Headers headers = {{"Origin", origin}, {"Authorization", "Bearer " + token}};
    auto status = test::exchange(port, test::get("/v1/status", headers));
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find(R"("paired":false})"), std::string::npos) << status.body;

    auto ask =
        test::exchange(port, test::request("POST", "/v1/ask", headers, R"({"prompt":"hi"})"));
    EXPECT_EQ(ask.status, 401);
    EXPECT_EQ(ask.body, R"({"error":{"code":"unauthorized","message":"Not paired."}})");

    auto unpair = test::exchange(port, test::request("DELETE", "/v1/pair", headers));
    EXPECT_EQ(unpair.status, 401);
  }
  EXPECT_TRUE(fake.calls("run").empty());
  EXPECT_EQ(changes_.load(), 0);
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token).has_value());
  EXPECT_EQ(test::currentStore().list().size(), 2u);
}

// A token is accepted in the Authorization header only: not in the query string, under any
// of the names a client might try.
TEST_F(AttackTest, TokenInTheQueryStringIsNotAccepted) {
  test::Headers headers = {{"Origin", kOrigin}};
  for (const std::string name : {"token", "access_token", "bearer", "authorization"}) {
    SCOPED_TRACE(name);
    const std::string query = "?" + name + "=" + token;
    auto status = test::exchange(port, test::get("/v1/status" + query, headers));
    EXPECT_NE(status.body.find(R"("paired":false})"), std::string::npos) << status.body;
    auto ask = test::exchange(
        port, test::request("POST", "/v1/ask" + query, headers, R"({"prompt":"hi"})"));
    EXPECT_EQ(ask.status, 401);
    auto unpair = test::exchange(port, test::request("DELETE", "/v1/pair" + query, headers));
    EXPECT_EQ(unpair.status, 401);
  }
  EXPECT_TRUE(fake.calls("run").empty());
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token).has_value());
}

// Every file under a directory, with its content.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.emplace_back(it->path().string(), readFile(it->path().string()));
  }
  return out;
}

// The token travels once, in the pairing answer. It is in no other response, no log line,
// no file (pairings.json holds its digest) and no Claude Code start; the pairing file and
// the data directory keep their private modes after every write, whatever the umask.
TEST_F(AttackTest, TokenAppearsOnlyInThePairingAnswer) {
  const mode_t savedMask = ::umask(0);
  const std::string dir = test::currentStore().dataDir();
  const std::string file = dir + "/pairings.json";
  auto expectPrivate = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
  };

  ::testing::internal::CaptureStderr();
  const std::string page = "http://page.test";
  test::Headers headers = {{"Origin", page}, {"Content-Type", "application/json"}};
  auto pair =
      test::exchange(port, test::request("POST", "/v1/pair", headers, R"({"appName":"Page"})"));
  ASSERT_EQ(pair.status, 200) << pair.body;
  std::string secret = nlohmann::json::parse(pair.body)["token"];
  ASSERT_FALSE(secret.empty());
  expectPrivate("pairing");

  headers.emplace_back("Authorization", "Bearer " + secret);
  std::vector<test::Response> others;
  fake.scenario("run", "echo");
  others.push_back(test::exchange(port, test::get("/v1/status", headers)));
  others.push_back(
      test::exchange(port, test::request("POST", "/v1/ask", headers, R"({"prompt":"hi"})")));
  others.push_back(test::exchange(port, test::request("POST", "/v1/ask", headers, "[1]")));
  others.push_back(test::exchange(port, test::request("POST", "/v1/pair", headers, "{}")));
  others.push_back(test::exchange(port, test::get("/v1/none", headers)));
  others.push_back(test::exchange(port, test::request("OPTIONS", "/v1/ask", headers)));
  // Files are checked while the pairing is on file, before unpairing removes its digest.
  auto files = filesUnder(fake.root());
  others.push_back(test::exchange(port, test::request("DELETE", "/v1/pair", headers)));
  expectPrivate("unpairing");
  test::storePairing("http://third.test", "Third");
  expectPrivate("another pairing");
  std::string log = ::testing::internal::GetCapturedStderr();
  ::umask(savedMask);

  EXPECT_EQ(others[1].status, 200);
  EXPECT_NE(others[1].body.find("event: done"), std::string::npos);
  EXPECT_EQ(others.back().status, 200);
  for (const auto& r : others) EXPECT_EQ(r.raw.find(secret), std::string::npos) << r.raw;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("Paired Page (http://page.test)"), std::string::npos) << log;

  bool digestOnFile = false;
  for (const auto& [path, content] : files) {
    EXPECT_EQ(content.find(secret), std::string::npos) << path;
    if (path == file) digestOnFile = content.find(sha256Hex(secret)) != std::string::npos;
  }
  EXPECT_TRUE(digestOnFile);
  EXPECT_EQ(fake.calls("run").size(), 1u);
}

// A writer killed mid-write leaves its temporary file (digests included) behind; the next
// clean write removes it, but not the file of a writer still at work.
TEST_F(AttackTest, CleanWriteRemovesTemporaryFilesOfDeadWriters) {
  const std::string dir = test::currentStore().dataDir();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string deadTemp = dir + "/pairings.json." + std::to_string(dead) + ".tmp";
  const std::string liveTemp = dir + "/pairings.json." + std::to_string(::getppid()) + ".tmp";
  test::writeFile(deadTemp, "{", 0600);
  test::writeFile(liveTemp, "{", 0600);

  test::storePairing("http://page.test", "Page");
  EXPECT_FALSE(std::filesystem::exists(deadTemp));
  EXPECT_TRUE(std::filesystem::exists(liveTemp));
  EXPECT_FALSE(
      std::filesystem::exists(dir + "/pairings.json." + std::to_string(::getpid()) + ".tmp"));
}

// A local process that puts a link in place of pairings.lock cannot make the agent write
// without the lock: pairing and unpairing fail as a failed write does, and nothing changes.
TEST_F(AttackTest, LinkedLockFileFailsPairAndUnpair) {
  const std::string lock = test::currentStore().dataDir() + "/pairings.lock";
  const std::string target = fake.root() + "/lock-target";
  test::writeFile(target, "", 0644);
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(target, lock);
  const std::string before = readFile(test::currentStore().dataDir() + "/pairings.json");

  const test::Headers origin = {{"Origin", kOrigin}};
  auto pair =
      test::exchange(port, test::request("POST", "/v1/pair", origin, R"({"appName":"Demo App"})"));
  EXPECT_EQ(pair.status, 500);
  EXPECT_EQ(pair.body, R"({"error":{"code":"internal_error","message":"Internal error."}})");
  auto unpair = test::exchange(
      port, test::request("DELETE", "/v1/pair",
                          {{"Origin", kOrigin}, {"Authorization", "Bearer " + token}}));
  EXPECT_EQ(unpair.status, 500);
  EXPECT_EQ(changes_.load(), 0);
  EXPECT_EQ(readFile(test::currentStore().dataDir() + "/pairings.json"), before);
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token).has_value());
  EXPECT_EQ(modeOf(target), 0644u);
}

}  // namespace
}  // namespace vantorel
