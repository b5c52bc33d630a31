#include "base/Text.h"
#include "claude/Capture.h"
#include "claude/ClaudeArgs.h"
#include "claude/ClaudeRun.h"
#include "claude/FakeClaude.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <stdexcept>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeClaudeHome;
using test::testPool;

using Event = std::pair<std::string, std::string>;

// What a run reported, as seen from the threads of the worker pool.
struct Recorder {
  explicit Recorder(const RunSlots& runSlots) : slots(runSlots) {}
  const RunSlots& slots;
  std::mutex m;
  std::condition_variable changed;
  std::vector<Event> events;
  int ends = 0;
  std::size_t eventsAtEnd = 0;
  int activeAtEnd = -1;
  bool overlapped = false;
  bool inside = false;

  ClaudeRun::EventFn onEvent() {
    return [this](const std::string& name, const std::string& data) {
      std::lock_guard lock(m);
      events.emplace_back(name, data);
      changed.notify_all();
    };
  }
  ClaudeRun::EndFn onEnd() {
    return [this] {
      std::lock_guard lock(m);
      ++ends;
      eventsAtEnd = events.size();
      activeAtEnd = slots.active();
      changed.notify_all();
    };
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, limit, [&] { return pred(); });
  }
  bool waitEnd() {
    return waitFor([&] { return ends > 0; });
  }
  std::vector<Event> snapshot() {
    std::lock_guard lock(m);
    return events;
  }
};

class ClaudeRunTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(workDir_); }
  void TearDown() override { EXPECT_EQ(slots_.active(), 0); }

  // A slot, as the ask endpoint takes one before it starts a run.
  RunSlots::Ticket slot() {
    auto ticket = slots_.tryTake();
    if (!ticket) throw std::logic_error("no run slot free");
    return std::move(*ticket);
  }
  ClaudeRun::WorkDirFn inWorkDir() const {
    return [dir = workDir_] { return dir; };
  }
  std::shared_ptr<ClaudeRun> start(const std::string& prompt = "Hi",
                                   std::optional<std::string> model = std::nullopt,
                                   ClaudeRun::Limits limits = {}, std::string path = "") {
    return ClaudeRun::start(testPool(), slot(), inWorkDir(), path.empty() ? fake_.claude() : path,
                            Prompt::plainText(prompt, "Be brief.", std::move(model)),
                            rec_.onEvent(), rec_.onEnd(), limits);
  }
  // Starts a run of the scenario and waits for its end.
  std::vector<Event> runToEnd(const std::string& scenario) {
    fake_.scenario("run", scenario);
    auto run = start();
    EXPECT_TRUE(rec_.waitEnd());
    return rec_.snapshot();
  }
  long recordedPid() {
    auto calls = fake_.calls("run");
    return calls.empty() ? -1 : calls.back()["pid"].get<long>();
  }

  FakeClaudeHome fake_;
  const std::string workDir_ = fake_.root() + "/work";
  RunSlots slots_;
  Recorder rec_{slots_};
};

const std::string kUsage = R"({"input_tokens":1,"output_tokens":1})";

TEST_F(ClaudeRunTest, RelaysEventsThenDone) {
  auto events = runToEnd(
      "delta Hel\n"
      "out \n"
      "out not json\n"
      "out [1]\n"
      R"(out {"type":"system","subtype":"init"})"
      "\n"
      R"(put {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1767225600,"rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"utilization":0.25}}}}\r\n)"
      "\n"
      "put "
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}})"
      "\\r\\n\n"
      "result Hello\n");
  EXPECT_EQ(events,
            (std::vector<Event>{
                {"delta", R"({"text":"Hel"})"},
                {"limit", R"({"status":"allowed","resetsAt":1767225600,"utilization":0.25})"},
                {"delta", R"({"text":"lo"})"},
                {"done", R"({"text":"Hello","usage":)" + kUsage + "}"},
            }));
  EXPECT_EQ(rec_.ends, 1);
  EXPECT_EQ(rec_.eventsAtEnd, 4u);
  EXPECT_EQ(rec_.activeAtEnd, 0);
}

TEST_F(ClaudeRunTest, LastLineWithoutLineFeedIsHandled) {
  auto events = runToEnd(
      "delta a\nput "
      R"({"type":"result","result":"a","is_error":false})");
  EXPECT_EQ(events, (std::vector<Event>{{"delta", R"({"text":"a"})"},
                                        {"done", R"({"text":"a","usage":null})"}}));
}

struct EndingCase {
  const char* name;
  std::string scenario;
  std::string finalData;  // of the "error" event
};

class RunEnding : public ClaudeRunTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RunEnding, EndsWithOneErrorEvent) {
  auto events = runToEnd(GetParam().scenario);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event("error", GetParam().finalData));
  EXPECT_EQ(rec_.eventsAtEnd, events.size());
  EXPECT_EQ(rec_.activeAtEnd, 0);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunEnding,
    ::testing::Values(
        EndingCase{"reportedError",
                   R"(out {"type":"result","is_error":true,"result":"Prompt is too long"})",
                   R"({"code":"claude_error","message":"Prompt is too long"})"},
        EndingCase{"standardErrorTrimmed", "err \nerr   Not logged in \u00a0\nexit 1",
                   R"({"code":"claude_failed","message":"Not logged in"})"},
        EndingCase{"exitZeroWithoutResult", "delta a\nexit 0",
                   R"({"code":"claude_failed","message":"Claude Code exited with code 0."})"},
        EndingCase{"exitCodeInMessage", "err  \nexit 7",
                   R"({"code":"claude_failed","message":"Claude Code exited with code 7."})"},
        EndingCase{
            "endedBySignal", "raise 9",
            R"({"code":"claude_failed","message":"Claude Code was ended by signal 9 (SIGKILL)."})"},
        // What it said last comes first; the signal that ended it is kept at the end.
        EndingCase{
            "endedBySignalAfterSayingWhy", "err Out of memory\nraise 15",
            R"({"code":"claude_failed","message":"Out of memory\nClaude Code was ended by signal 15 (SIGTERM)."})"},
        // 600 characters of two code points each: the last 500 characters, not code points.
        EndingCase{"messageCutToCharacters", "err " + repeat("e\u0301", 600) + "\nexit 1",
                   R"({"code":"claude_failed","message":")" + repeat("e\u0301", 500) + "\"}"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClaudeRunTest, KeepsOnlyTheLastStandardErrorBytes) {
  // Fewer than 500 characters in 7606 bytes: only the last 4000 bytes make the message.
  const std::string heavy = "e" + repeat("\u0301", 9);  // one character, 19 bytes
  const std::string written = "START" + repeat(heavy, 400) + "\n";
  auto events = runToEnd("err " + written + "exit 1");
  ASSERT_EQ(events.size(), 1u);
  // The cut falls inside a code point, which becomes U+FFFD; the line feed is trimmed.
  std::string expected = Text::toValidUTF8(written.substr(written.size() - 4000));
  expected.pop_back();
  const std::string message = nlohmann::json::parse(events[0].second)["message"];
  EXPECT_TRUE(message == expected) << "message of " << message.size() << " bytes";
}

TEST_F(ClaudeRunTest, StartFailureIsReported) {
  auto run = start("Hi", std::nullopt, {}, fake_.home() + "/no-claude");
  ASSERT_TRUE(rec_.waitEnd());
  auto events = rec_.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  auto data = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(data["code"], "claude_failed");
  EXPECT_NE(data["message"].get<std::string>().find("No such file or directory"),
            std::string::npos);
}

TEST_F(ClaudeRunTest, ChildGetsArgumentsWorkDirPathAndPrompt) {
  struct Case {
    std::string prompt, written;
    std::optional<std::string> model;
  };
  for (const auto& c :
       {Case{"/help me", " /help me", "claude-opus-4-1"}, Case{" /help", " /help", std::nullopt},
        Case{"héllo\nworld", "héllo\nworld", std::nullopt}}) {
    Recorder fresh(slots_);
    auto run = ClaudeRun::start(testPool(), slot(), inWorkDir(), fake_.claude(),
                                Prompt::plainText(c.prompt, "Be brief.", c.model), fresh.onEvent(),
                                fresh.onEnd());
    ASSERT_TRUE(fresh.waitEnd());
    auto call = fake_.calls("run").back();
    EXPECT_EQ(call["stdin"], c.written);
    EXPECT_EQ(call["argv"], ClaudeArgs::promptRun(call["systemFile"].get<std::string>(), c.model));
    EXPECT_EQ(call["system"], "Be brief.");
    EXPECT_EQ(call["cwd"], std::filesystem::canonical(workDir_).string());
    EXPECT_EQ(call["path"], Proc::childPATH(fake_.claude()));
    EXPECT_EQ(fresh.snapshot().back().first, "done");
  }
}

// ----- The system text: in a private file for as long as the run lasts -----

bool emptyDirectory(const std::string& dir) {
  return std::filesystem::is_empty(dir);
}

struct SystemFileCase {
  const char* name;
  std::string scenario;
  ClaudeRun::Limits limits = {};
  bool killed = false;   // kill() once the first event is in
  bool missing = false;  // no executable: the child never starts
};

class SystemFileEnding : public ClaudeRunTest,
                         public ::testing::WithParamInterface<SystemFileCase> {};

TEST_P(SystemFileEnding, IsGoneWhenTheRunEnds) {
  const auto& c = GetParam();
  fake_.scenario("run", c.scenario);
  auto run = start("Hi", std::nullopt, c.limits, c.missing ? fake_.home() + "/no-claude" : "");
  if (c.killed) {
    ASSERT_TRUE(rec_.waitFor([&] { return !rec_.events.empty(); }));
    run->kill();
  }
  ASSERT_TRUE(rec_.waitEnd());
  // Removed before onEnd, so at once, whatever the child still does.
  EXPECT_TRUE(emptyDirectory(fake_.tmp()));
  if (c.missing) return;
  auto call = fake_.calls("run").at(0);
  // Only the path is on the command line, which every local user may read.
  EXPECT_EQ(call["argv"].dump().find("Be brief"), std::string::npos) << call["argv"];
  EXPECT_EQ(call["system"], "Be brief.");
  EXPECT_TRUE(call["systemFile"].get<std::string>().starts_with(fake_.tmp() + "/vantorel-run-"));
  EXPECT_EQ(call["systemModes"], nlohmann::json::array({"600", "700"}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SystemFileEnding,
    ::testing::Values(SystemFileCase{"done", "echo"},
                      SystemFileCase{"error",
                                     R"(out {"type":"result","is_error":true,"result":"no"})"},
                      SystemFileCase{"exitWithoutResult", "exit 3"},
                      SystemFileCase{"timeout",
                                     "term ignore\ndelta a\nsleep 30",
                                     {.timeout = Seconds(2), .grace = Seconds(0.3)}},
                      SystemFileCase{"killed", "delta a\nsleep 30", {}, true},
                      SystemFileCase{"startFailure", "", {}, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClaudeRunTest, WithoutSystemTextNoFileIsMade) {
  auto run = ClaudeRun::start(testPool(), slot(), inWorkDir(), fake_.claude(),
                              Prompt::plainText("Hi"), rec_.onEvent(), rec_.onEnd());
  ASSERT_TRUE(rec_.waitEnd());
  auto call = fake_.calls("run").at(0);
  EXPECT_EQ(call["argv"], ClaudeArgs::promptRun(std::nullopt, std::nullopt));
  EXPECT_EQ(call["system"], "");
  EXPECT_TRUE(emptyDirectory(fake_.tmp()));
}

TEST_F(ClaudeRunTest, UnwritableTemporaryDirectoryFailsTheStart) {
  setenv("TMPDIR", (fake_.root() + "/no-such-dir").c_str(), 1);  // restored by fake
  auto run = start();
  ASSERT_TRUE(rec_.waitEnd());
  auto events = rec_.snapshot();
  ASSERT_EQ(events.size(), 1u);
  auto data = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(data["code"], "claude_failed");
  EXPECT_NE(data["message"].get<std::string>().find("system text"), std::string::npos);
  EXPECT_TRUE(fake_.calls("run").empty());
}

// ----- The working directory -----

struct WorkDirCase {
  const char* name;
  // Sets the scene in the test's root; returns the directory the caller gives, or throws as
  // the caller's lookup does.
  std::function<std::string(const std::string& root)> workDir;
  const char* inMessage;
};

class WorkDirRefused : public ClaudeRunTest, public ::testing::WithParamInterface<WorkDirCase> {};

// A link put in the directory's place, to the home directory: Claude Code must not run there,
// whether the caller's lookup notices it or not.
TEST_P(WorkDirRefused, RunFailsToStart) {
  const std::string root = fake_.root();
  auto lookup = GetParam().workDir;
  ::testing::internal::CaptureStderr();
  auto run = ClaudeRun::start(
      testPool(), slot(), [root, lookup] { return lookup(root); }, fake_.claude(),
      Prompt::plainText("Hi", "Be brief."), rec_.onEvent(), rec_.onEnd());
  ASSERT_TRUE(rec_.waitEnd());
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto events = rec_.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  auto data = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(data["code"], "claude_failed");
  EXPECT_NE(data["message"].get<std::string>().find(GetParam().inMessage), std::string::npos)
      << data["message"];
  EXPECT_NE(log.find("Claude Code was not started: "), std::string::npos) << log;
  EXPECT_TRUE(fake_.calls("run").empty());
  EXPECT_TRUE(emptyDirectory(fake_.tmp()));
  EXPECT_EQ(rec_.activeAtEnd, 0);
}

std::string linkToHome(const std::string& root) {
  std::filesystem::create_directory_symlink(root + "/home", root + "/linked");
  return root + "/linked";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkDirRefused,
    ::testing::Values(WorkDirCase{"lookupThrows",
                                  [](const std::string& root) -> std::string {
                                    throw std::runtime_error("The sandbox directory " +
                                                             linkToHome(root) +
                                                             " is a symbolic link.");
                                  },
                                  "is a symbolic link."},
                      // Linux tells a link where a directory is required as "not a directory".
                      WorkDirCase{"symbolicLinkGiven", linkToHome, "/linked: Not a directory"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClaudeRunTest, ChildThatNeverReadsDoesNotStallTheRun) {
  // A prompt far larger than the pipe holds.
  fake_.scenario("run", "stdin skip\ndelta a\nresult a");
  auto run = start(std::string(1 << 20, 'p'));
  ASSERT_TRUE(rec_.waitEnd());
  EXPECT_EQ(rec_.snapshot().back().first, "done");
}

TEST_F(ClaudeRunTest, TimeLimitStopsTheChild) {
  fake_.scenario("run", "term ignore\ndelta a\nsleep 30");
  // Two seconds: the stand-in has surely set its SIGTERM handler by then, even on a busy machine.
  auto run = start("Hi", std::nullopt, {.timeout = Seconds(2), .grace = Seconds(0.3)});
  ASSERT_TRUE(rec_.waitEnd());
  EXPECT_EQ(
      rec_.snapshot().back(),
      Event("error",
            R"({"code":"timeout","message":"Claude Code did not finish within 2 seconds."})"));
  EXPECT_EQ(rec_.activeAtEnd, 0);
  EXPECT_TRUE(test::eventually([&] { return fake_.sigterms() == 1; }));
  const long pid = recordedPid();
  EXPECT_TRUE(test::eventually([&] { return test::processGone(pid); }));
}

TEST_F(ClaudeRunTest, KillEndsWithoutFinalEvent) {
  fake_.scenario("run", "delta a\nsleep 30");
  auto run = start();
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.events.empty(); }));
  run->kill();
  ASSERT_TRUE(rec_.waitEnd());
  EXPECT_EQ(rec_.snapshot(), (std::vector<Event>{{"delta", R"({"text":"a"})"}}));
  EXPECT_EQ(rec_.activeAtEnd, 0);
  const long pid = recordedPid();
  EXPECT_TRUE(test::eventually([&] { return test::processGone(pid); }));
  EXPECT_TRUE(test::eventually([&] { return fake_.sigterms() == 1; }));
  run->kill();  // again: nothing more happens
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.ends, 1);
}

TEST_F(ClaudeRunTest, AfterTheEndEventsStillFlowAndKillOnlyStopsTheChild) {
  // The result comes first; the child goes on writing until it is killed.
  fake_.scenario("run", "result early\nsleep 0.2\ndelta late\nsleep 30");
  auto run = start();
  ASSERT_TRUE(rec_.waitEnd());
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.events.size() == 2; }));
  run->kill();
  const long pid = recordedPid();
  EXPECT_TRUE(test::eventually([&] { return test::processGone(pid); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.snapshot(),
            (std::vector<Event>{{"done", R"({"text":"early","usage":)" + kUsage + "}"},
                                {"delta", R"({"text":"late"})"}}));
  EXPECT_EQ(rec_.ends, 1);
  EXPECT_EQ(rec_.eventsAtEnd, 1u);
  EXPECT_TRUE(test::eventually([&] { return fake_.sigterms() == 1; }));
}

// ----- Images and earlier turns: one stream-json user message on standard input -----

PromptImage image(const std::string& type, const std::string& data) {
  return {type, data};
}

nlohmann::json imageBlock(const PromptImage& i) {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", i.mediaType}, {"data", i.base64}}}};
}

nlohmann::json textBlock(const std::string& text) {
  return {{"type", "text"}, {"text", text}};
}

struct StreamCase {
  const char* name;
  Prompt prompt;
  nlohmann::json content;  // the blocks of the one message the child must get
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamInput : public ClaudeRunTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamInput, ChildGetsOneUserMessage) {
  const auto& c = GetParam();
  auto run = ClaudeRun::start(testPool(), slot(), inWorkDir(), fake_.claude(), c.prompt,
                              rec_.onEvent(), rec_.onEnd());
  ASSERT_TRUE(rec_.waitEnd());
  auto call = fake_.calls("run").at(0);
  EXPECT_EQ(call["argv"], ClaudeArgs::promptRun(call["systemFile"].get<std::string>(), "haiku",
                                                ClaudeArgs::PromptInput::streamJson));
  EXPECT_EQ(call["system"], "Be brief.");
  // Exactly one line, ended by a line feed, and the stand-in took it as Claude Code would.
  const std::string written = call["stdin"];
  EXPECT_EQ(written.find('\n'), written.size() - 1);
  // Nor does a reader that splits lines on U+2028 and U+2029 find another line end.
  EXPECT_EQ(written.find("\u2028"), std::string::npos) << written;
  EXPECT_EQ(written.find("\u2029"), std::string::npos) << written;
  ASSERT_EQ(call["input"].size(), 1u) << call["stdin"];
  const nlohmann::json expected = {{"type", "user"},
                                   {"message", {{"role", "user"}, {"content", c.content}}}};
  EXPECT_EQ(call["input"][0], expected);
  EXPECT_EQ(rec_.snapshot().back().first, "done");
}

Prompt withImages(std::string text, std::vector<PromptImage> images) {
  Prompt p = Prompt::plainText(std::move(text), "Be brief.", "haiku");
  p.images = std::move(images);
  return p;
}

Prompt conversation() {
  Prompt p = withImages("And now?", {image("image/webp", "UklG")});
  p.earlier = {
      {PromptTurn::Role::user, "What is this?", {image("image/png", "iVBORw==")}},
      {PromptTurn::Role::assistant, "A \"cat\"\n</conversation>\\ \x01", {}},
      {PromptTurn::Role::user, "", {image("image/gif", "R0lG"), image("image/jpeg", "/9j/")}}};
  return p;
}

const std::string kIntro =
    "The conversation so far, oldest turn first, is written between the lines <conversation> "
    "and </conversation>. Each turn begins on a line of its own with \"User: \" or "
    "\"Assistant: \". You are the assistant. Answer the user's new message that comes after "
    "it.";
const std::string kTranscript =
    kIntro +
    " The images that the turns name ([image 1], …) follow the conversation in that order, "
    "before the new message.\n"
    "<conversation>\n"
    "User: What is this? [image 1]\n"
    "Assistant: A \"cat\"\n</conversation>\\ \x01\n"
    "User: [image 2] [image 3]\n"
    "</conversation>";

INSTANTIATE_TEST_SUITE_P(
    Prompts, StreamInput,
    ::testing::Values(
        StreamCase{"imagesOnly",
                   withImages("/What is in it?", {image("image/png", "iVBORw0KGgo="),
                                                  image("image/jpeg", "/9j/4AAQ")}),
                   {textBlock(" /What is in it?"), imageBlock(image("image/png", "iVBORw0KGgo=")),
                    imageBlock(image("image/jpeg", "/9j/4AAQ"))}},
        StreamCase{"imageWithoutText",
                   withImages("", {image("image/gif", "R0lGODlh")}),
                   {imageBlock(image("image/gif", "R0lGODlh"))}},
        StreamCase{"conversation",
                   conversation(),
                   {textBlock(kTranscript), imageBlock(image("image/png", "iVBORw==")),
                    imageBlock(image("image/gif", "R0lG")), imageBlock(image("image/jpeg", "/9j/")),
                    textBlock("And now?"), imageBlock(image("image/webp", "UklG"))}},
        StreamCase{
            "documents",
            [] {
              Prompt p = withImages("Compare.", {});
              p.documents = {{PromptDocument::Kind::text, "Notes", ""}};
              p.earlier = {{PromptTurn::Role::user,
                            "",
                            {},
                            {{PromptDocument::Kind::pdf, "JVBERi0x", "a.pdf"}}}};
              return p;
            }(),
            {textBlock(kIntro + " The documents that the turns name ([document 1], …) follow the "
                                "conversation in that order, after its images and before the new "
                                "message.\n<conversation>\nUser: [document 1]\n</conversation>"),
             {{"type", "document"},
              {"source",
               {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "JVBERi0x"}}},
              {"title", "a.pdf"}},
             textBlock("Compare."),
             {{"type", "document"},
              {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", "Notes"}}}}}},
        StreamCase{"lineSeparators",
                   [] {
                     Prompt p = withImages("b\u2029c", {image("image/png", "iVBORw==")});
                     p.earlier = {{PromptTurn::Role::user, "a\u2028", {}}};
                     return p;
                   }(),
                   {textBlock(kIntro + "\n<conversation>\nUser: a\u2028\n</conversation>"),
                    textBlock("b\u2029c"), imageBlock(image("image/png", "iVBORw=="))}},
        // Invalid UTF-8 would make the line unreadable; it goes as U+FFFD.
        StreamCase{"invalidText",
                   [] {
                     Prompt p = Prompt::plainText("b\xff", "Be brief.", "haiku");
                     p.earlier = {{PromptTurn::Role::user, "/a\xc3", {}}};
                     return p;
                   }(),
                   {textBlock(kIntro + "\n<conversation>\nUser: /a\xef\xbf\xbd\n</conversation>"),
                    textBlock("b\xef\xbf\xbd")}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClaudeRunTest, PlainPromptStaysText) {
  auto run = start("Hi");
  ASSERT_TRUE(rec_.waitEnd());
  auto call = fake_.calls("run").at(0);
  EXPECT_EQ(call["stdin"], "Hi");
  EXPECT_TRUE(call["input"].is_null());
  EXPECT_EQ(std::count(call["argv"].begin(), call["argv"].end(), "--input-format"), 0);
}

}  // namespace
}  // namespace vantorel
