// The headless agent as a user runs it: the real executable, its terminal a pseudo-terminal.
#include "app/TtyApprover.h"
#include "platform/TempDir.h"
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vantorel {
namespace {

using Clock = std::chrono::steady_clock;

using test::freePort;

// Connects and sends a pairing-style POST; returns the socket, or -1 when nothing listens.
int sendPost(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nOrigin: http://localhost:5173\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// One HTTP exchange; returns the whole response.
std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = sendPost(port, path, body);
  if (fd < 0) return "";
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(fd);
  return response;
}

// build/vantorel --headless with its own data directory, port and no Claude Code on PATH.
// answerDelayMs: for VANTOREL_ANSWER_DELAY_MS; none leaves the agent its own delay.
class Agent {
 public:
  Agent(const test::TempDir& home, bool withTerminal, const char* answerDelayMs = "0")
      : port_(freePort()) {
    std::string exe = VANTOREL_BINARY_DIR "/vantorel";
    std::string portText = std::to_string(port_);
    std::string homeText = home / "data";
    std::string config = home / "config";
    std::string tmp = home.path().string();
    auto setUp = [&] {
      ::setenv("VANTOREL_PORT", portText.c_str(), 1);
      ::setenv("VANTOREL_HOME", homeText.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::setenv("HOME", tmp.c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::setenv("PATH", "/nonexistent", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("QT_QPA_PLATFORM");
      if (answerDelayMs)
        ::setenv("VANTOREL_ANSWER_DELAY_MS", answerDelayMs, 1);
      else
        ::unsetenv("VANTOREL_ANSWER_DELAY_MS");
    };
    if (withTerminal) {
      pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        setUp();
        ::execl(exe.c_str(), exe.c_str(), "--headless", nullptr);
        ::_exit(127);
      }
    } else {
      int out[2];
      if (::pipe(out) != 0) return;
      pid_ = ::fork();
      if (pid_ == 0) {
        ::setsid();  // no controlling terminal
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        setUp();
        ::execl(exe.c_str(), exe.c_str(), "--headless", nullptr);
        ::_exit(127);
      }
      ::close(out[1]);
      master_ = out[0];
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  std::uint16_t port() const { return port_; }
  void type(const std::string& text) { ASSERT_GT(::write(master_, text.data(), text.size()), 0); }

  // Reads what the agent wrote until it contains text (at or after offset from) or time is
  // up; returns all so far.
  std::string waitFor(const std::string& text,
                      std::chrono::milliseconds within = std::chrono::seconds(10),
                      std::size_t from = 0) {
    auto deadline = Clock::now() + within;
    while (output_.find(text, from) == std::string::npos && Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, n);
    }
    return output_;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

struct ConsoleCase {
  const char* name;
  const char* typed;
  bool paired;
};

class ConsoleApproval : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleApproval, AsksOnTheTerminal) {
  test::TempDir home;
  Agent agent(home, true);
  std::string shown = agent.waitFor("Server status: running");
  ASSERT_NE(shown.find("Server status: running"), std::string::npos) << shown;
  // Claude Code is missing here, unless installed where it is looked for whatever PATH says:
  // then the offer, which names the script it wrote, does not come.
  if (!std::filesystem::exists("/usr/local/bin/claude")) {
    shown = agent.waitFor("/Vantorel.command'");
    EXPECT_NE(shown.find("Claude Code isn't installed. To install it, run in a terminal: bash '" +
                         home.path().string() + "/vantorel-"),
              std::string::npos)
        << shown;
  }

  std::string response;
  std::thread client([&] { response = post(agent.port(), "/v1/pair", R"({"appName":"Notes"})"); });
  shown = agent.waitFor("Allow? [y/N] ");
  EXPECT_NE(shown.find("Allow \u201CNotes\u201D to use your Claude plan?\r\nhttp://localhost:5173 "
                       "wants to send prompts to Claude Code"),
            std::string::npos)
      << shown;
  agent.type(GetParam().typed);
  client.join();
  if (GetParam().paired) {
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_NE(response.find("{\"token\":\""), std::string::npos) << response;
  } else {
    EXPECT_TRUE(response.starts_with("HTTP/1.1 403")) << response;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ConsoleApproval,
                         ::testing::Values(ConsoleCase{"Yes", "y\n", true},
                                           ConsoleCase{"No", "n\n", false},
                                           ConsoleCase{"EndOfInput", "\x04", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// With the agent's own delay: an answer typed as the question appears is thrown away, one typed
// after it counts.
TEST(Console, AnswerTypedTooSoonIsIgnored) {
  test::TempDir home;
  Agent agent(home, true, nullptr);
  std::string shown = agent.waitFor("Server status: running");
  ASSERT_NE(shown.find("Server status: running"), std::string::npos) << shown;
  std::string response;
  std::thread client([&] { response = post(agent.port(), "/v1/pair", R"({"appName":"Notes"})"); });
  agent.waitFor("Allow? [y/N] ");
  agent.type("y\n");
  shown = agent.waitFor(TtyApprover::kTooSoon);
  EXPECT_NE(shown.find(TtyApprover::kTooSoon), std::string::npos) << shown;
  agent.type("y\n");
  client.join();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
}

// A page that closes its pairing request takes the question back; the terminal says so and
// the next request is asked.
TEST(Console, QuestionOfAPageThatLeftIsWithdrawn) {
  test::TempDir home;
  Agent agent(home, true);
  ASSERT_NE(agent.waitFor("Server status: running").find("Server status: running"),
            std::string::npos);
  // The start-up offer, if it comes, comes first (see AsksOnTheTerminal).
  if (!std::filesystem::exists("/usr/local/bin/claude")) agent.waitFor("/Vantorel.command'");

  const std::string body = R"({"appName":"Notes"})";
  int page = sendPost(agent.port(), "/v1/pair", body);
  ASSERT_GE(page, 0);
  agent.waitFor("Allow? [y/N] ");
  ::close(page);
  const std::string withdrawn = "Allow? [y/N] \r\nWithdrawn: the page closed its request.\r\n";
  std::string shown = agent.waitFor(withdrawn);
  EXPECT_NE(shown.find(withdrawn), std::string::npos) << shown;

  // Asked again: the slot is free and the origin not refused.
  std::string response;
  std::thread client([&] { response = post(agent.port(), "/v1/pair", body); });
  const auto before = shown.size();
  shown = agent.waitFor("Allow? [y/N] ", std::chrono::seconds(10), before);
  EXPECT_NE(shown.find("Allow? [y/N] ", before), std::string::npos) << shown;
  agent.type("y\n");
  client.join();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
}

// Started without a terminal it says at once that pairings will be refused, and names each
// site it refuses.
TEST(Console, WithoutATerminalEveryPairingIsRefusedWithoutAsking) {
  test::TempDir home;
  Agent agent(home, false);
  std::string shown = agent.waitFor("Server status: running");
  ASSERT_NE(shown.find("Server status: running"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Vantorel runs without a terminal: pairing "
                       "requests will be refused, as there is nowhere to ask.\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("pairing requests are asked here"), std::string::npos) << shown;
  std::string response = post(agent.port(), "/v1/pair", R"({"appName":"Notes\u202e"})");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 403")) << response;
  const std::string refused =
      "Refused pairing: \u201CNotes\u201D at http://localhost:5173 (no terminal to ask on).\n";
  shown = agent.waitFor(refused);
  EXPECT_NE(shown.find(refused), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Allow?"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vantorel
