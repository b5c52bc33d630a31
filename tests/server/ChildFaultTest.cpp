// Claude Code misbehaving under a live ask: ignoring SIGTERM, closing its output while it
// keeps running, writing one enormous line, dying by SIGKILL mid-stream. Every run ends once,
// with at most one final event, the connection closes and its run slot is given back.
#include "claude/ClaudeCheck.h"
#include "claude/FakeClaude.h"
#include "server/PairedServer.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeClaudeHome;
using test::readFile;

constexpr const char* kOrigin = test::kPairedOrigin;

using test::activeRuns;

// Gone for good: no process, not even a zombie waiting to be reaped.
bool reaped(long pid) {
  return readFile("/proc/" + std::to_string(pid) + "/stat").empty();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t finalEvents(const std::string& body) {
  return count(body, "event: done\n") + count(body, "event: error\n");
}

std::size_t askLogLines(const std::string& log) {
  std::regex line(R"(Ask from http://app\.test \(Demo App\) model=default \d+\.\ds (ok|error)\n)");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

class ChildFaultTest : public test::PairedServerTest {
 protected:
  std::string ask() const {
    return test::request("POST", "/v1/ask",
                         {{"Origin", kOrigin},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + token}},
                         R"({"prompt":"hi"})");
  }

  long runPid() const {
    auto calls = fake.calls("run");
    return calls.empty() ? -1 : calls.back()["pid"].get<long>();
  }
};

// The page leaves while Claude Code ignores SIGTERM: the run ends at once without a final
// event, and SIGKILL follows after the grace period.
TEST_F(ChildFaultTest, ChildIgnoringSigtermIsKilledAfterThePageLeaves) {
  fake.scenario("run", "term ignore\ndelta a\nsleep 60");
  ::testing::internal::CaptureStderr();
  {
    test::LoopbackClient client(port);
    client.send(ask());
    ASSERT_TRUE(client.readUntil("event: delta"));
  }
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0; }));
  EXPECT_TRUE(eventually([&] { return fake.sigterms() == 1; }));
  const long pid = runPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return reaped(pid); }, 15s));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(askLogLines(log), 1u) << log;
}

// A stand-in of our own that writes one delta, closes standard output and error and goes on
// running for `seconds` before exiting with status 0 (without a result).
void installClosingStandIn(const FakeClaudeHome& fake, int seconds) {
  std::filesystem::remove(fake.claude());
  test::writeFile(fake.claude(),
                  "#!/bin/sh\n"
                  "if [ \"$1\" = -p ]; then\n"
                  "  cat >/dev/null\n"
                  "  echo $$ > \"$FAKE_CLAUDE_DIR/closing.pid\"\n"
                  R"(  echo '{"type":"stream_event","event":{"type":"content_block_delta",)"
                  R"("index":0,"delta":{"type":"text_delta","text":"a"}}}')"
                  "\n"
                  "  exec 1>&- 2>&-\n"
                  "  exec sleep " +
                      std::to_string(seconds) +
                      "\n"
                      "fi\n"
                      "exec '" +
                      test::fakeClaudeSource() + "' \"$@\"\n",
                  0755);
}

// Output closed is not the end: the run waits for the exit, then ends with one error.
TEST_F(ChildFaultTest, ChildClosingItsOutputEndsTheRunWhenItExits) {
  installClosingStandIn(fake, 4);
  test::LoopbackClient client(port, 30s);
  client.send(ask());
  ASSERT_TRUE(client.readUntil("event: delta"));
  EXPECT_FALSE(client.closesWithin(1s)) << "the run ended while the child still ran";
  auto r = client.readAll();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(finalEvents(r.body), 1u) << r.body;
  EXPECT_NE(r.body.find("event: error\ndata: {\"code\":\"claude_failed\",\"message\":\"Claude "
                        "Code exited with code 0.\"}\n\n"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0; }));
}

// Leaving while such a child runs kills it, though no output pipe would tell it anything.
TEST_F(ChildFaultTest, ChildClosingItsOutputIsKilledWhenThePageLeaves) {
  installClosingStandIn(fake, 60);
  {
    test::LoopbackClient client(port);
    client.send(ask());
    ASSERT_TRUE(client.readUntil("event: delta"));
  }
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0; }));
  const std::string pidText = readFile(fake.records() + "/closing.pid");
  ASSERT_FALSE(pidText.empty());
  const long pid = std::stol(pidText);
  EXPECT_TRUE(eventually([&] { return reaped(pid); }, 15s));
}

struct Ending {
  std::string name;
  std::string scenario;
  std::string finalEvent;  // the one final event expected at the end of the stream
  std::string contains = "";
};

class ChildEnding : public ChildFaultTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ChildEnding, EndsOnceAndCloses) {
  fake.scenario("run", GetParam().scenario);
  auto r = test::exchange(port, ask(), 60s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(finalEvents(r.body), 1u) << r.body.substr(0, 300);
  auto last = r.body.rfind("event: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(r.body.substr(last), GetParam().finalEvent) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find(GetParam().contains), std::string::npos);
  EXPECT_TRUE(eventually([&] { return activeRuns(*server) == 0; }));
  const long pid = runPid();
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

const std::string kTenMegabytes(10 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Faults, ChildEnding,
    ::testing::Values(
        Ending{"KilledMidStream", "delta a\nraise 9",
               "event: error\ndata: {\"code\":\"claude_failed\",\"message\":\"Claude Code "
               "was ended by signal 9 (SIGKILL).\"}\n\n"},
        Ending{"KilledAfterResult", "delta a\nresult a\nraise 9",
               "event: done\ndata: {\"text\":\"a\",\"usage\":{\"input_tokens\":1,"
               "\"output_tokens\":1}}\n\n"},
        // The enormous line arrives whole, as one event.
        Ending{"TenMegabyteDelta", "delta " + kTenMegabytes + "\nresult a",
               "event: done\ndata: {\"text\":\"a\",\"usage\":{\"input_tokens\":1,"
               "\"output_tokens\":1}}\n\n",
               "event: delta\ndata: {\"text\":\"" + kTenMegabytes + "\"}\n\n"},
        Ending{"TenMegabyteGarbageLine", "out " + kTenMegabytes + "\nresult a",
               "event: done\ndata: {\"text\":\"a\",\"usage\":{\"input_tokens\":1,"
               "\"output_tokens\":1}}\n\n"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace vantorel
