// Warm spares with the scripted stand-in for Claude Code: each serves one run and is replaced,
// waits only while it may, and a run it serves gets what a cold run would have got.
#include "claude/ClaudeArgs.h"
#include "claude/ClaudeRun.h"
#include "claude/FakeClaude.h"
#include "claude/WarmSpares.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <set>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeClaudeHome;
using test::processGone;
using test::testPool;

using Event = std::pair<std::string, std::string>;

// The events of one run, once it ended.
struct Outcome {
  std::mutex m;
  std::vector<Event> events;
  std::promise<void> ended;
};

class WarmSparesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(workDir_); }
  void TearDown() override { EXPECT_EQ(slots_.active(), 0); }

  void makeSpares(WarmSpares::Limits limits = {}, int count = 1) {
    // Short waits: the runs here take milliseconds, and each test waits for what it needs.
    limits.refillDelay = std::min(limits.refillDelay, Seconds(0.2));
    spares_ = WarmSpares::create(testPool(), count, limits);
  }

  // Starts a run (taking a spare when there are spares); its events once it has ended.
  std::shared_future<void> start(const Prompt& prompt, std::shared_ptr<Outcome> outcome,
                                 ClaudeRun::Limits limits = {}) {
    auto ticket = slots_.tryTake();
    if (!ticket) throw std::logic_error("no run slot free");
    auto ended = outcome->ended.get_future().share();
    ClaudeRun::start(
        testPool(), std::move(*ticket), [dir = workDir_] { return dir; }, fake_.claude(), prompt,
        [outcome](const std::string& name, const std::string& data) {
          std::lock_guard lock(outcome->m);
          outcome->events.emplace_back(name, data);
        },
        [outcome] { outcome->ended.set_value(); }, limits, spares_);
    return ended;
  }
  std::vector<Event> run(const Prompt& prompt, ClaudeRun::Limits limits = {}) {
    auto outcome = std::make_shared<Outcome>();
    EXPECT_EQ(start(prompt, outcome, limits).wait_for(20s), std::future_status::ready);
    std::lock_guard lock(outcome->m);
    return outcome->events;
  }
  // The one spare that waits, once it does.
  pid_t waitingSpare() {
    EXPECT_TRUE(eventually([&] { return spares_->waiting().size() == 1; }));
    auto pids = spares_->waiting();
    return pids.empty() ? -1 : pids[0];
  }
  json lastCall() {
    auto calls = fake_.calls("run");
    return calls.empty() ? json() : calls.back();
  }
  bool recordedACall(pid_t pid) {
    for (const auto& call : fake_.calls("run")) {
      if (call["pid"] == pid) return true;
    }
    return false;
  }

  FakeClaudeHome fake_;
  const std::string workDir_ = fake_.root() + "/work";
  RunSlots slots_;
  std::shared_ptr<WarmSpares> spares_;
};

Prompt plain(std::string text) {
  return Prompt::plainText(std::move(text), "Be brief.");
}

const auto kStreamJsonArgs =
    ClaudeArgs::promptRun(std::nullopt, std::nullopt, ClaudeArgs::PromptInput::streamJson);

TEST_F(WarmSparesTest, ASpareStartsAfterTheFirstRunServesTheNextOneAloneAndIsReplaced) {
  makeSpares();
  EXPECT_TRUE(spares_->waiting().empty());  // none before the first prompt
  auto first = run(plain("One"));
  EXPECT_EQ(first.back().first, "done");
  EXPECT_EQ(lastCall()["systemFile"].is_string(), true);  // that one started cold

  const pid_t spare = waitingSpare();
  auto second = run(plain("Two"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], Event("delta", R"({"text":"Two"})"));
  EXPECT_EQ(second[1].first, "done");
  const json call = lastCall();
  EXPECT_EQ(call["pid"], spare);
  EXPECT_EQ(call["argv"], json(kStreamJsonArgs));
  EXPECT_EQ(call["system"], "Be brief.");  // the system text came with the prompt, not before
  ASSERT_EQ(call["input"].size(), 1u);
  ASSERT_EQ(call["controls"].size(), 1u);
  EXPECT_EQ(call["controls"][0]["request"]["subtype"], "initialize");

  const pid_t next = waitingSpare();
  EXPECT_NE(next, spare);
  EXPECT_TRUE(eventually([&] { return processGone(spare); }));
}

// The same prompt, cold and through a spare: the same answer, and Claude Code got the same.
struct SameAsCold {
  const char* name;
  Prompt prompt;
};

class SpareAnswer : public WarmSparesTest, public ::testing::WithParamInterface<SameAsCold> {};

TEST_P(SpareAnswer, IsTheColdRunsAnswer) {
  const Prompt& prompt = GetParam().prompt;
  const auto cold = run(prompt);
  const json coldCall = lastCall();

  makeSpares();
  run(prompt);  // a cold one again: spares start after the first prompt
  const pid_t spare = waitingSpare();
  EXPECT_EQ(run(prompt), cold);
  const json warmCall = lastCall();
  ASSERT_EQ(warmCall["pid"], spare);

  // Started as a cold run with stream-json input and no system text or schema would have been.
  EXPECT_EQ(warmCall["argv"], json(ClaudeArgs::promptRun(std::nullopt, prompt.model,
                                                         ClaudeArgs::PromptInput::streamJson)));
  for (const char* same : {"cwd", "path", "env", "system", "schema"}) {
    EXPECT_EQ(warmCall[same], coldCall[same]) << same;
  }
  if (coldCall["input"].is_null()) {
    EXPECT_EQ(warmCall["input"][0]["message"]["content"], coldCall["stdin"]);
  } else {
    EXPECT_EQ(warmCall["input"], coldCall["input"]);
  }
}

Prompt withEverything() {
  Prompt p = Prompt::plainText("/what is this?", "Answer in French.", "haiku");
  p.earlier = {{PromptTurn::Role::user, "Hi", {}}, {PromptTurn::Role::assistant, "Hello!", {}}};
  p.images = {{"image/png", "iVBORw0KGgo="}};
  return p;
}

Prompt structured() {
  Prompt p = Prompt::plainText("Count.", "Be exact.");
  p.schema = R"({"type":"object","properties":{"n":{"type":"integer"}}})";
  return p;
}

INSTANTIATE_TEST_SUITE_P(WarmSpares, SpareAnswer,
                         ::testing::Values(SameAsCold{"PlainWithSystemText", plain("/help me")},
                                           SameAsCold{"NoSystemText", Prompt::plainText("Hi")},
                                           SameAsCold{"ModelConversationAndImage",
                                                      withEverything()},
                                           SameAsCold{"Schema", structured()}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(WarmSparesTest, TwoRunsAtOnceShareNoSpare) {
  makeSpares();
  run(plain("First"));
  const pid_t spare = waitingSpare();
  auto a = std::make_shared<Outcome>(), b = std::make_shared<Outcome>();
  auto endA = start(plain("A"), a);
  auto endB = start(plain("B"), b);
  ASSERT_EQ(endA.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(endB.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(a->events.back().first, "done");
  EXPECT_EQ(b->events.back().first, "done");

  auto calls = fake_.calls("run");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1]["pid"], calls[2]["pid"]);
  EXPECT_TRUE(calls[1]["pid"] == spare || calls[2]["pid"] == spare);
  for (const auto& call : calls) {
    if (!call["input"].is_null()) {
      EXPECT_EQ(call["input"].size(), 1u) << call;
    }
  }
}

TEST_F(WarmSparesTest, SparesEndAfterTheIdleLimitAndComeBackWithTheNextRun) {
  // Long enough for the spare to start after the run on a loaded machine, or it never waits.
  makeSpares({.idle = Seconds(3.0)});
  run(plain("One"));
  const pid_t spare = waitingSpare();
  EXPECT_TRUE(eventually([&] { return processGone(spare); }));
  EXPECT_TRUE(spares_->waiting().empty());
  EXPECT_FALSE(recordedACall(spare));  // ended before any input: it asked the model nothing

  run(plain("Two"));
  EXPECT_NE(lastCall()["pid"], spare);
  EXPECT_NE(waitingSpare(), spare);
}

TEST_F(WarmSparesTest, ASpareThatDiedWhileWaitingIsReplaced) {
  makeSpares();
  run(plain("One"));
  const pid_t spare = waitingSpare();
  ::kill(spare, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    auto pids = spares_->waiting();
    return pids.size() == 1 && pids[0] != spare;
  }));
  const pid_t next = waitingSpare();
  run(plain("Two"));
  EXPECT_EQ(lastCall()["pid"], next);
}

TEST_F(WarmSparesTest, ASpareOfAProgramReplacedOnDiskIsNeverUsed) {
  makeSpares();
  run(plain("One"));
  const pid_t spare = waitingSpare();
  // An update: the link points at another file, the old one stays (as Claude Code's own
  // installer leaves earlier versions).
  const std::string copy = fake_.root() + "/claude-2";
  std::filesystem::copy_file(test::fakeClaudeSource(), copy);
  std::filesystem::remove(fake_.claude());
  std::filesystem::create_symlink(copy, fake_.claude());

  run(plain("Two"));
  EXPECT_NE(lastCall()["pid"], spare);
  EXPECT_TRUE(eventually([&] { return processGone(spare); }));
  EXPECT_FALSE(recordedACall(spare));

  // The status check notices an update as well, without waiting for a prompt.
  const pid_t next = waitingSpare();
  std::filesystem::remove(copy);
  std::filesystem::copy_file(test::fakeClaudeSource(), copy);
  spares_->claudeChecked({std::chrono::system_clock::now(), true, true, fake_.claude()});
  EXPECT_TRUE(eventually([&] { return processGone(next); }));
  EXPECT_TRUE(eventually([&] {
    auto pids = spares_->waiting();
    return pids.size() == 1 && pids[0] != next;
  }));
}

TEST_F(WarmSparesTest, NoSpareWaitsWhileClaudeCodeIsGoneOrSignedOut) {
  makeSpares();
  for (bool installed : {false, true}) {
    run(plain("One"));
    const pid_t spare = waitingSpare();
    spares_->claudeChecked({std::chrono::system_clock::now(), installed, false,
                            installed ? std::optional(fake_.claude()) : std::nullopt});
    EXPECT_TRUE(eventually([&] { return processGone(spare); }));
    spares_->claudeChecked({std::chrono::system_clock::now(), true, true, fake_.claude()});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(spares_->waiting().empty()) << "back only with the next prompt";
  }
}

// A spare that does not take the run's options is given up: the run starts cold and gets its
// answer all the same. One that refuses them or never answers says that Claude Code cannot take
// them, so no spare starts again.
struct GivenUp {
  const char* name;
  const char* control;
  bool sparesGoOn;
};

class SpareGivenUp : public WarmSparesTest, public ::testing::WithParamInterface<GivenUp> {};

TEST_P(SpareGivenUp, TheRunStartsColdWithItsPrompt) {
  makeSpares();
  run(plain("One"));
  const pid_t spare = waitingSpare();
  fake_.scenario("run", std::string("control ") + GetParam().control + "\necho\n");
  const auto events = run(plain("Two"), {.options = Seconds(0.5)});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Event("delta", R"({"text":"Two"})"));
  const json call = lastCall();
  EXPECT_NE(call["pid"], spare);
  EXPECT_TRUE(call["systemFile"].is_string());
  EXPECT_EQ(call["system"], "Be brief.");
  EXPECT_TRUE(eventually([&] { return processGone(spare); }));
  EXPECT_FALSE(recordedACall(spare));
  if (GetParam().sparesGoOn) {
    EXPECT_NE(waitingSpare(), spare);
  } else {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(spares_->waiting().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(WarmSpares, SpareGivenUp,
                         ::testing::Values(GivenUp{"Refused", "refuse", false},
                                           GivenUp{"NoAnswer", "ignore", false},
                                           GivenUp{"EndedFirst", "exit 3", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// warmSpares in settings.ini.
struct Setting {
  const char* name;
  std::optional<std::string> value;
  int count;
};

class WarmSparesSetting : public ::testing::TestWithParam<Setting> {};

TEST_P(WarmSparesSetting, ReadsAsCount) {
  FakeClaudeHome home;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", home.root().c_str(), 1);
  if (GetParam().value) {
    std::filesystem::create_directories(home.root() + "/vantorel");
    test::writeFile(home.root() + "/vantorel/settings.ini",
                    "[General]\nport=47821\nwarmSpares=" + *GetParam().value + "\n");
  }
  EXPECT_EQ(WarmSpares::configuredCount(), GetParam().count);
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

INSTANTIATE_TEST_SUITE_P(WarmSpares, WarmSparesSetting,
                         ::testing::Values(Setting{"Unset", std::nullopt, 1},
                                           Setting{"Off", "0", 0}, Setting{"One", "1", 1},
                                           Setting{"Two", "2", 2}, Setting{"TooMany", "5", 2},
                                           Setting{"Negative", "-1", 1},
                                           Setting{"NotANumber", "yes", 1}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vantorel
