// The stand-in for Anthropic's Messages API (tests/support/fake-messages-api; what it answers
// and records is described at its top), started on a free port for one test:
//
//   test::FakeMessagesApi api;                       // listening once constructed
//   api.answer({{"pieces", {"Hel", "lo"}}});         // the next model request gets this
//   … run Claude Code with ANTHROPIC_BASE_URL=api.url() …
//   auto asked = api.requests();                     // what Claude Code sent, oldest first
//
// It ends with the object: its standard input closes, and it is killed and reaped.
#pragma once

#include "support/LoopbackClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantorel::test {

class FakeMessagesApi {
 public:
  FakeMessagesApi() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake-messages-api: no pipes");
    }
    const std::string script = std::string(VANTOREL_TEST_DIR) + "/support/fake-messages-api";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Its first line is the port it listens on.
    std::string line;
    for (pollfd p{out[0], POLLIN, 0}; line.find('\n') == std::string::npos;) {
      char c[64];
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("fake-messages-api did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~FakeMessagesApi() { stop(); }
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  std::uint16_t port() const { return port_; }
  // For ANTHROPIC_BASE_URL.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues one answer (an object) or several (an array), in the order given.
  void answer(const nlohmann::json& answers) const { control("POST", "/_fake/answers", answers); }

  // Every request the API routes received, oldest first.
  nlohmann::json requests() const { return control("GET", "/_fake/requests", nullptr); }

  // The model requests (POST /v1/messages), oldest first.
  nlohmann::json messageRequests() const {
    auto all = requests();
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : all) {
      if (r["method"] == "POST" && r["path"] == "/v1/messages") out.push_back(std::move(r));
    }
    return out;
  }

 private:
  nlohmann::json control(const char* method, const char* path, const nlohmann::json& body) const {
    const std::string text = body.is_null() ? std::string() : body.dump();
    auto r = test::exchange(
        port_,
        test::request(method, path, {{"Connection", "close"}, {"Content-Type", "application/json"}},
                      text));
    if (r.status != 200) throw std::runtime_error("fake-messages-api: " + r.raw);
    return nlohmann::json::parse(r.body);
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vantorel::test
