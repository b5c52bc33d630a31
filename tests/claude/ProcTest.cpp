#include "claude/Capture.h"
#include "claude/ClaudeCheck.h"
#include "claude/ClaudeLocator.h"
#include "claude/FakeClaude.h"
#include "platform/Child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::FakeClaudeHome;
using test::testPool;
using test::writeFile;

constexpr Seconds kShort{0.3};
// A limit by which the stand-in (a Python script) is surely up and has set its SIGTERM
// handler, even on a busy machine.
constexpr Seconds kStarted{2.0};

class ProcTest : public ::testing::Test {
 protected:
  // Runs the stand-in with a scenario under the given limits.
  std::pair<bool, std::string> captureScenario(const std::string& scenario,
                                               Seconds timeout = Seconds(10),
                                               Seconds grace = kKillGrace) {
    fake_.scenario("version", scenario);
    return await(
        Proc::capture(testPool(), fake_.claude(), {"--version"}, timeout, fake_.claude(), grace));
  }
  long recordedPid() {
    auto calls = fake_.calls();
    return calls.empty() ? -1 : calls.back()["pid"].get<long>();
  }

  FakeClaudeHome fake_;
};

TEST_F(ProcTest, ChildPathPutsClaudeDirectoryFirst) {
  const std::string h = fake_.home();
  EXPECT_EQ(Proc::childPATH(h + "/.local/bin/claude"),
            h + "/.local/bin:" + h + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(Proc::childPATH(std::nullopt),
            h + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
}

TEST_F(ProcTest, ChildGetsItsPathEmptyInputAndArguments) {
  auto [ok, out] = captureScenario("out 2.1.0 (Claude Code)");
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "2.1.0 (Claude Code)\n");
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json::array({"--version"}));
  EXPECT_EQ(calls[0]["path"], Proc::childPATH(fake_.claude()));
  EXPECT_EQ(calls[0]["stdin"], "");
}

struct CaptureCase {
  const char* name;
  std::string scenario;
  bool ok;
  std::string out;
};

class CaptureOutcome : public ProcTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureOutcome, DeliversStatusAndOutput) {
  auto [ok, out] = captureScenario(GetParam().scenario);
  EXPECT_EQ(ok, GetParam().ok);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CaptureOutcome,
    ::testing::Values(CaptureCase{"exitZero", "out a\nput b", true, "a\nb"},
                      CaptureCase{"exitNonZeroKeepsOutput", "out partial\nexit 3", false,
                                  "partial\n"},
                      CaptureCase{"standardErrorDiscarded", "err noise\nout a", true, "a\n"},
                      // Two maximal subparts, two replacement characters.
                      CaptureCase{"invalidUTF8Replaced", "put ok\\xff\\xe2\\x82!", true,
                                  "ok\xef\xbf\xbd\xef\xbf\xbd!"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProcTest, ChildEndedBySignalFails) {
  auto [ok, out] = await(Proc::capture(
      testPool(), "/bin/sh", {"-c", "printf partial; kill -KILL $$"}, Seconds(10), std::nullopt));
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "partial");
}

TEST_F(ProcTest, StartFailureGivesFalseAndNothing) {
  auto [ok, out] =
      await(Proc::capture(testPool(), fake_.home() + "/missing", {}, Seconds(10), std::nullopt));
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
}

TEST_F(ProcTest, TimeoutFailsEvenWhenChildExitsZeroOnSigterm) {
  auto [ok, out] = captureScenario("term exit 0\nout before\nsleep 30", kStarted);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "before\n");
  EXPECT_TRUE(test::eventually([&] { return fake_.sigterms() == 1; }));
}

TEST_F(ProcTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  auto [ok, out] = captureScenario("term ignore\nout before\nsleep 30", kStarted, kShort);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "before\n");
  EXPECT_TRUE(test::eventually([&] { return fake_.sigterms() == 1; }));
  const long pid = recordedPid();
  EXPECT_TRUE(test::eventually([&] { return test::processGone(pid); }));
}

TEST_F(ProcTest, DescendantHoldingOutputDoesNotHoldTheCapture) {
  // The stand-in exits at once, but a process in a session of its own keeps the pipe open
  // for 30 s: the capture gives up at the limit plus the grace.
  const auto start = std::chrono::steady_clock::now();
  auto [ok, out] = captureScenario("out a\norphan 30", kStarted, kShort);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "a\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ProcTest, SigtermReachesTheWholeGroup) {
  // The shell's background child holds the pipe; only a signal to the group ends it.
  auto [ok, out] = await(Proc::capture(testPool(), "/bin/sh", {"-c", "sleep 60 & echo $!; wait"},
                                       kStarted, std::nullopt, Seconds(30)));
  EXPECT_FALSE(ok);
  ASSERT_FALSE(out.empty());
  const long sleeper = std::stol(out);
  EXPECT_TRUE(test::eventually([&] { return test::processGone(sleeper); }));
}

TEST_F(ProcTest, ChildStartsClean) {
  // A descriptor the agent forgot to mark close-on-exec must not reach the child, and the
  // child starts with no blocked signals and SIGPIPE at its default.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell reads its own masks with builtins only: a shell caught inside fork() shows
  // glibc's momentary block-all mask.
  auto [ok, out] = await(Proc::capture(
      testPool(), "/bin/sh",
      {"-c",
       "ls /proc/$$/fd; while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; "
       "done < /proc/$$/status"},
      Seconds(10), std::nullopt));
  ::close(leaky);
  EXPECT_TRUE(ok);
  std::istringstream lines(out);
  std::vector<std::string> fds;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:"))
      blocked = std::stoull(line.substr(7), nullptr, 16);
    else if (line.starts_with("SigIgn:"))
      ignored = std::stoull(line.substr(7), nullptr, 16);
    else
      fds.push_back(line);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(ProcTest, WorksWithStandardDescriptorsClosed) {
  // An agent started without standard input and output: the pipes then get descriptors 0 and
  // 1, which must not collide with the child's own.
  // A first run sets up the event loop's own descriptors while 0 and 1 are taken.
  EXPECT_TRUE(
      await(Proc::capture(testPool(), "/bin/sh", {"-c", "true"}, Seconds(10), std::nullopt)).first);
  const int savedIn = ::dup(0), savedOut = ::dup(1);
  ::close(0);
  ::close(1);
  auto [ok, out] =
      await(Proc::capture(testPool(), "/bin/sh", {"-c", "echo ok"}, Seconds(10), std::nullopt));
  // Everything the run opened is closed again, shortly after it ended.
  EXPECT_TRUE(
      test::eventually([] { return ::fcntl(0, F_GETFD) == -1 && ::fcntl(1, F_GETFD) == -1; }));
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "ok\n");
}

// ----- Children end with the agent -----

// Starts sh -c script with its output on a pipe; returns the child and the pipe's read end.
std::pair<std::shared_ptr<Child>, Fd> startShell(const std::string& script) {
  auto spawned = Child::spawn(
      testPool(), {"/bin/sh", {"-c", script}, std::nullopt, std::nullopt, false, false}, nullptr);
  auto* started = std::get_if<Child::Started>(&spawned);
  if (!started) return {};
  return {started->child, std::move(started->out)};
}

// The first line the child wrote; empty at end of file.
std::string firstLine(const Fd& out) {
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// An agent killed outright, with no chance to clean up: its child goes with it.
TEST_F(ProcTest, ChildDiesWhenTheAgentIsKilled) {
  auto [agent, out] = [] {
    auto spawned = Child::spawn(
        testPool(), {VANTOREL_PLATFORM_HELPER, {"start-child"}, std::nullopt, std::nullopt},
        nullptr);
    auto* started = std::get_if<Child::Started>(&spawned);
    return started ? std::pair{started->child, std::move(started->out)}
                   : std::pair<std::shared_ptr<Child>, Fd>{};
  }();
  ASSERT_TRUE(agent);
  const std::string line = firstLine(out);
  ASSERT_FALSE(line.empty());
  const long sleeper = std::stol(line);
  EXPECT_FALSE(test::processGone(sleeper));
  ::kill(agent->pid(), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::processGone(sleeper); }));
}

#if VANTOREL_LINUX_LAYER
TEST_F(ProcTest, ChildGetsKilledByTheKernelWhenTheAgentEnds) {
  // PR_GET_PDEATHSIG is 2; the setting survives the exec.
  auto [child, out] = startShell(
      "exec python3 -c 'import ctypes; s = ctypes.c_int(); "
      "ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)'");
  ASSERT_TRUE(child);
  EXPECT_EQ(firstLine(out), std::to_string(SIGKILL));
}
#endif

// The parent-death signal follows the thread that started the child: one that ends early must
// not take the child with it.
TEST_F(ProcTest, ChildOutlivesAShortLivedCallingThread) {
  std::shared_ptr<Child> child;
  Fd out;
  std::thread([&] { std::tie(child, out) = startShell("echo started; exec sleep 30"); }).join();
  ASSERT_TRUE(child);
  ASSERT_EQ(firstLine(out), "started");
  std::this_thread::sleep_for(300ms);  // the calling thread's end is well past
  EXPECT_TRUE(child->running());
  EXPECT_FALSE(test::processGone(child->pid()));
  child->signal(SIGKILL);
}

TEST_F(ProcTest, KillAllReachesEveryChildsGroup) {
  auto [first, firstOut] = startShell("sleep 60 & echo $!; wait");
  auto [second, secondOut] = startShell("echo $$; exec sleep 60");
  ASSERT_TRUE(first && second);
  const long helper = std::stol(firstLine(firstOut));
  const long secondPid = std::stol(firstLine(secondOut));
  Child::killAll();
  for (long pid : {static_cast<long>(first->pid()), helper, secondPid}) {
    EXPECT_TRUE(test::eventually([&] { return test::processGone(pid); })) << pid;
  }
  EXPECT_TRUE(
      test::eventually([&a = first, &b = second] { return !a->running() && !b->running(); }));
}

// An update renames a new program over the old one: the running child keeps the old one, and
// must be told apart from a child of the program now on disk.
TEST_F(ProcTest, ChildKnowsWhenItsProgramWasReplaced) {
  const std::string program = fake_.root() + "/sleep";
  std::filesystem::copy_file("/bin/sleep", program);
  auto spawned = Child::spawn(testPool(), {program, {"30"}, std::nullopt, std::nullopt}, nullptr);
  auto* started = std::get_if<Child::Started>(&spawned);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->child->imageReplaced());
  const std::string update = program + ".new";
  std::filesystem::copy_file("/bin/sleep", update);
  std::filesystem::rename(update, program);
  EXPECT_TRUE(started->child->imageReplaced());
  started->child->signal(SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return !started->child->running(); }));
  EXPECT_FALSE(started->child->imageReplaced());  // reaped: its id may be someone else's
}

TEST_F(ProcTest, WorkingDirectoryIsNeverASymbolicLink) {
  const std::string link = fake_.root() + "/linked";
  std::filesystem::create_directory_symlink(fake_.home(), link);
  auto spawned = Child::spawn(
      testPool(), {"/bin/sh", {"-c", "pwd"}, std::nullopt, link, false, false}, nullptr);
  auto* failure = std::get_if<std::string>(&spawned);
  ASSERT_TRUE(failure);
  // Linux tells a link where a directory is required as "not a directory".
  EXPECT_EQ(*failure, link + ": " + std::generic_category().message(ENOTDIR));

  auto [ok, out] =
      await(Proc::capture(testPool(), "/bin/sh", {"-c", "pwd"}, Seconds(10), std::nullopt));
  EXPECT_TRUE(ok);  // and the failed start left nothing behind that disturbs the next
}

// The locator: install candidates first, then the login shell.
class Locator : public ::testing::Test {
 protected:
  FakeClaudeHome fake_{false};
  std::string at(const std::string& relative) { return fake_.home() + relative; }
  void place(const std::string& path, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, "#!/bin/sh\n", mode);
  }
};

TEST_F(Locator, CandidatesInOrderSkippingNonExecutable) {
  place(at("/.claude/local/claude"), 0755);
  EXPECT_EQ(await(ClaudeLocator::find(testPool())), at("/.claude/local/claude"));
  place(at("/.local/bin/claude"), 0755);
  EXPECT_EQ(await(ClaudeLocator::find(testPool())), at("/.local/bin/claude"));
  ::chmod(at("/.local/bin/claude").c_str(), 0644);
  EXPECT_EQ(await(ClaudeLocator::find(testPool())), at("/.claude/local/claude"));
}

struct ShellCase {
  const char* name;
  std::string script;  // body of the fake login shell; $EXE names an executable file
  bool found;
};

class LocatorShell : public Locator, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(LocatorShell, TakesAnAbsoluteExecutableAnswerOnly) {
  const std::string exe = at("/tools/claude");
  place(exe, 0755);
  place(at("/tools/plain"), 0644);
  const std::string shell = at("/shell");
  const std::string args = fake_.records() + "/shell-args";
  writeFile(shell,
            "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > " + args + "\nEXE=" + exe +
                "\nPLAIN=" + at("/tools/plain") + "\n" + GetParam().script + "\n",
            0755);
  auto found = await(ClaudeLocator::find(testPool(), shell, Seconds(10)));
  EXPECT_EQ(found, GetParam().found ? std::optional<std::string>(exe) : std::nullopt);
  EXPECT_EQ(test::readFile(args), "-lc|command -v claude");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LocatorShell,
    ::testing::Values(ShellCase{"plain", "echo $EXE", true},
                      ShellCase{"bannerFirst", "echo 'Hello from .zprofile'; echo $EXE; echo",
                                true},
                      ShellCase{"crlf", "printf 'x\\r\\n%s\\r\\n' $EXE", true},
                      ShellCase{"alias", "echo 'claude: aliased to '$EXE", false},
                      ShellCase{"relative", "echo claude", false},
                      ShellCase{"notExecutable", "echo $PLAIN", false},
                      ShellCase{"failingShell", "echo $EXE; exit 1", false},
                      ShellCase{"silent", "true", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Locator, MissingShellFindsNothing) {
  EXPECT_EQ(await(ClaudeLocator::find(testPool(), at("/no-such-shell"), Seconds(10))),
            std::nullopt);
}

// The shell the password database names for the user running the tests.
std::string passwdShell() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_shell ? entry->pw_shell : "";
}

// A bash or sh user's PATH lives in ~/.profile, which only a login bash or sh reads: the lookup
// must go through that shell even when another one (zsh) is installed.
TEST_F(Locator, FindsClaudeOnThePathTheUsersProfileSets) {
  const std::string shell = passwdShell();
  const std::string name = std::filesystem::path(shell).filename();
  if (name != "bash" && name != "sh" && name != "dash")
    GTEST_SKIP() << "the login shell " << shell << " does not read ~/.profile";
  for (const char* p : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}) {
    if (::access(p, X_OK) == 0) GTEST_SKIP() << p << " is installed";
  }
  std::filesystem::create_directories(at("/tools"));
  std::filesystem::create_symlink(test::fakeClaudeSource(), at("/tools/claude"));
  writeFile(at("/.profile"), "echo 'profile banner'\nexport PATH=\"$HOME/tools:$PATH\"\n");
  EXPECT_EQ(await(ClaudeLocator::find(testPool())), at("/tools/claude"));

  ClaudeCheck check(testPool());
  const ClaudeState state = await(check.check(true));
  EXPECT_TRUE(state.installed);
  EXPECT_EQ(state.path, at("/tools/claude"));
}

}  // namespace
}  // namespace vantorel
