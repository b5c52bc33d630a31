// One agent per user and data directory: the channel in one process, then the real executable
// launched twice.
#include "app/InstanceChannel.h"
#include "platform/TempDir.h"
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs send() on another thread while this one serves the channel.
std::optional<std::string> sendServed(const QString& path, const std::string& line) {
  auto answer = std::async(std::launch::async, [&] { return InstanceChannel::send(path, line); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      10'000));
  return answer.get();
}

TEST(InstanceChannel, SecondClaimFindsTheFirstAndAsksItToShow) {
  test::TempDir dir;
  QString path = QString::fromStdString(dir / "agent.sock");
  InstanceChannel first(path);
  ASSERT_EQ(first.claim(), InstanceChannel::Claim::first);
  int shown = 0;
  std::vector<std::string> stopArgs;
  first.setCommand("show", [&](const std::vector<std::string>&) {
    ++shown;
    return std::string("ok");
  });
  // Room for more commands, each with its arguments.
  first.setCommand("stop", [&](const std::vector<std::string>& args) {
    stopArgs = args;
    return std::string("ok");
  });

  InstanceChannel second(path);
  EXPECT_EQ(second.claim(), InstanceChannel::Claim::running);
  EXPECT_EQ(sendServed(path, "show"), "ok");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(sendServed(path, "stop https://a.example"), "ok");
  EXPECT_EQ(stopArgs, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(sendServed(path, "dance"), "error unknown command");
  EXPECT_EQ(sendServed(path, ""), "error no command");
}

// A crashed agent leaves its socket file behind, but not its lock: the next start is the agent.
TEST(InstanceChannel, StaleSocketDoesNotBlockAStart) {
  test::TempDir dir;
  std::string path = dir / "agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  InstanceChannel channel(QString::fromStdString(path));
  ASSERT_EQ(channel.claim(), InstanceChannel::Claim::first);
  EXPECT_EQ(sendServed(QString::fromStdString(path), "show"), "ok");
}

// Nothing answers (the lock holder hangs or listens nowhere): no success is claimed.
TEST(InstanceChannel, NoAnswerIsNotReportedAsRunning) {
  test::TempDir dir;
  QString path = QString::fromStdString(dir / "agent.sock");
  InstanceLock held;
  ASSERT_EQ(held.take(path.toStdString() + ".lock"), InstanceLock::Outcome::taken);
  EXPECT_EQ(InstanceChannel::send(path, "show", std::chrono::milliseconds(200)), std::nullopt);
}

TEST(InstanceChannel, SocketNameFollowsTheDataDirectory) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "run").c_str(), 0700);
  ::chmod((dir / "open").c_str(), 0755);
  auto pathFor = [&](const std::string& home, const char* runtime) {
    ::setenv("VANTOREL_HOME", home.c_str(), 1);
    if (runtime)
      ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    return InstanceChannel::defaultSocketPath().toStdString();
  };
  std::string run = dir / "run";
  std::string a = pathFor(dir / "a", run.c_str());
  EXPECT_TRUE(a.starts_with(run + "/vantorel-")) << a;
  EXPECT_TRUE(a.ends_with(".sock")) << a;
  EXPECT_EQ(pathFor(dir / "b/../a", run.c_str()), a) << "one directory, one agent";
  EXPECT_NE(pathFor(dir / "b", run.c_str()), a) << "two directories, two agents";
  // A runtime directory that others may enter, or none: the data directory (mode 0700).
  EXPECT_EQ(pathFor(dir / "a", (dir / "open").c_str()), dir / "a/instance.sock");
  EXPECT_EQ(pathFor(dir / "a", nullptr), dir / "a/instance.sock");
}

using test::freePort;

// build/vantorel with its own data, runtime and configuration directories, output to a pipe.
class Launch {
 public:
  Launch(const test::TempDir& home, std::uint16_t port, bool headless)
      : Launch(home, port,
               headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{}) {}
  // The program with these arguments (a command such as "stop").
  Launch(const test::TempDir& home, std::uint16_t port, const std::vector<std::string>& args) {
    std::string exe = VANTOREL_BINARY_DIR "/vantorel";
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      std::string runtime = home / "run";
      ::mkdir(runtime.c_str(), 0700);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("VANTOREL_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TMPDIR", home.path().c_str(), 1);
      ::setenv("VANTOREL_PORT", std::to_string(port).c_str(), 1);
      ::setenv("PATH", "/nonexistent", 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      std::vector<char*> argv{exe.data()};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Launch() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads both outputs until stderr holds text, the process ends or time is up.
  void waitForError(const std::string& text,
                    std::chrono::seconds within = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + within;
    while (err.find(text) == std::string::npos && Clock::now() < deadline && read(100)) {
    }
  }

  // Its exit status once it ended within the time; none when it still runs.
  std::optional<int> exitStatus(std::chrono::seconds within = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + within;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        while (read(0)) {
        }
        break;
      }
      read(50);
    }
    return status_;
  }

  bool running() {
    int status = 0;
    return !status_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::string out, err;

 private:
  // False once both pipes are at their end.
  bool read(int timeoutMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) <= 0) return true;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) {
        open = true;
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      open = open || n > 0;
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

struct LaunchCase {
  const char* name;
  bool firstHeadless, secondHeadless;
  bool handsOver;
};

class SecondLaunch : public ::testing::TestWithParam<LaunchCase> {};

// A second launch beside a desktop agent hands over to it and ends; the first keeps running,
// alone. Console agents may run side by side, each on its own port.
TEST_P(SecondLaunch, HandsOverToTheDesktopAgent) {
  const LaunchCase& c = GetParam();
  test::TempDir home;
  std::uint16_t port = freePort();
  Launch first(home, port, c.firstHeadless);
  first.waitForError("Server status: running");
  ASSERT_NE(first.err.find("Server status: running"), std::string::npos) << first.err;

  Launch second(home, c.handsOver ? port : freePort(), c.secondHeadless);
  if (c.handsOver) {
    EXPECT_EQ(second.exitStatus(), 0) << second.err;
    EXPECT_EQ(second.out, "Vantorel is already running.\n");
    EXPECT_EQ(second.err.find("Server status"), std::string::npos) << second.err;
  } else {
    second.waitForError("Server status: running");
    EXPECT_NE(second.err.find("Server status: running"), std::string::npos) << second.err;
    EXPECT_TRUE(second.running());
  }
  EXPECT_TRUE(first.running());
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, SecondLaunch,
                         ::testing::Values(LaunchCase{"TrayThenTray", false, false, true},
                                           LaunchCase{"TrayThenConsole", false, true, true},
                                           LaunchCase{"ConsoleThenConsole", true, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The first console agent on a data directory takes the channel: `vantorel stop` from another
// terminal reaches it, a second console agent still runs beside it, and a desktop launch is
// told, in a line of its own, that this agent has no window.
TEST(ConsoleAgent, TakesStopAndRefusesShow) {
  test::TempDir home;
  const std::uint16_t port = freePort();
  Launch agent(home, port, true);
  agent.waitForError("Server status: running");
  ASSERT_NE(agent.err.find("Server status: running"), std::string::npos) << agent.err;

  Launch stop(home, port, std::vector<std::string>{"stop"});
  EXPECT_EQ(stop.exitStatus(), 0) << stop.err;
  EXPECT_EQ(stop.out, "No answers were running.\n");

  Launch beside(home, freePort(), true);
  beside.waitForError("Server status: running");
  EXPECT_TRUE(beside.running()) << beside.err;
  Launch stopAgain(home, port, std::vector<std::string>{"stop", "http://app.test"});
  EXPECT_EQ(stopAgain.exitStatus(), 0) << stopAgain.err;

  Launch tray(home, freePort(), false);
  EXPECT_EQ(tray.exitStatus(), 1);
  EXPECT_EQ(tray.out, "");
  EXPECT_NE(tray.err.find(std::string("vantorel: ") + InstanceChannel::kNoWindow + "\n"),
            std::string::npos)
      << tray.err;
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(beside.running());
}

// A peer that connects and never finishes its command line is closed after lineTimeout; one
// that sends its line in time is answered.
TEST(InstanceChannel, IdlePeersAreClosed) {
  test::TempDir dir;
  QString path = QString::fromStdString(dir / "agent.sock");
  InstanceChannel channel(path);
  channel.lineTimeout = std::chrono::milliseconds(300);
  ASSERT_EQ(channel.claim(), InstanceChannel::Claim::first);
  auto connectRaw = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.toStdString().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connectRaw());
  EXPECT_EQ(::send(idle[0], "sho", 3, MSG_NOSIGNAL), 3);  // half a line
  auto closedByTheAgent = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 0) != 1) return false;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return std::all_of(idle.begin(), idle.end(), closedByTheAgent); }, 10'000));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(sendServed(path, "show"), "ok");
}

}  // namespace
}  // namespace vantorel
