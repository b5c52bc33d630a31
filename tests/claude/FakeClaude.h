// Test helpers around the Claude Code stand-in (tests/claude/fake-claude; its knobs are
// described at its top). Used by the Claude Code tests and by the server's tests.
//
// FakeClaudeHome changes process-wide environment variables (HOME, FAKE_CLAUDE_DIR,
// VANTOREL_HOME) for its lifetime: create one per test, and run no test cases in parallel
// threads of one process.
#pragma once

#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

inline std::string fakeClaudeSource() {
  return std::string(VANTOREL_TEST_DIR) + "/claude/fake-claude";
}

// A temporary HOME (with the stand-in at .local/bin/claude unless asked otherwise), a records
// directory named by FAKE_CLAUDE_DIR, VANTOREL_HOME and TMPDIR inside it; all restored and
// removed at the end.
class FakeClaudeHome {
 public:
  explicit FakeClaudeHome(bool install = true) {
    char pattern[] = "/tmp/vantorel-claude-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = std::filesystem::canonical(made ? made : "/tmp").string();
    home_ = root_ + "/home";
    records_ = root_ + "/records";
    tmp_ = root_ + "/tmp";
    std::filesystem::create_directories(home_ + "/.local/bin");
    std::filesystem::create_directories(records_);
    std::filesystem::create_directories(tmp_);
    claude_ = home_ + "/.local/bin/claude";
    if (install) std::filesystem::create_symlink(fakeClaudeSource(), claude_);
    for (const char* name :
         {"HOME", "FAKE_CLAUDE_DIR", "VANTOREL_HOME", "FAKE_CLAUDE_SCENARIO", "TMPDIR"}) {
      if (const char* old = std::getenv(name))
        saved_[name] = old;
      else
        saved_[name] = std::nullopt;
    }
    setenv("HOME", home_.c_str(), 1);
    setenv("FAKE_CLAUDE_DIR", records_.c_str(), 1);
    setenv("VANTOREL_HOME", (root_ + "/data").c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    unsetenv("FAKE_CLAUDE_SCENARIO");
  }
  ~FakeClaudeHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeClaudeHome(const FakeClaudeHome&) = delete;
  FakeClaudeHome& operator=(const FakeClaudeHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& claude() const { return claude_; }  // where the locator finds it first
  const std::string& records() const { return records_; }
  const std::string& tmp() const { return tmp_; }  // TMPDIR

  // The scenario for a mode: "version", "auth" or "run".
  void scenario(const std::string& mode, const std::string& text) const {
    writeFile(records_ + "/" + mode + ".scn", text);
  }

  // Every start the stand-in recorded, optionally of one mode only.
  std::vector<nlohmann::json> calls(const std::string& mode = "") const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readFile(records_ + "/calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto call = nlohmann::json::parse(line, nullptr, false);
      if (!call.is_discarded() && (mode.empty() || call["mode"] == mode)) out.push_back(call);
    }
    return out;
  }

  int sigterms() const {
    const std::string log = readFile(records_ + "/signals.log");
    int n = 0;
    for (std::size_t at = log.find("SIGTERM"); at != std::string::npos;
         at = log.find("SIGTERM", at + 1))
      ++n;
    return n;
  }

 private:
  std::string root_, home_, records_, tmp_, claude_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The worker pool of a test program. Like the agent's, it lives as long as the process: the
// children started on its threads die with their parent thread.
inline asio::thread_pool& testPool() {
  static auto* pool = new asio::thread_pool(4);  // never destroyed: children may outlive a test
  return *pool;
}

// Runs a task on the test pool and waits for its value.
template <class T>
T await(asio::awaitable<T> task) {
  return asio::co_spawn(testPool(), std::move(task), asio::use_future).get();
}

// Polls until pred holds or the time is up; returns whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a process is gone (or only a zombie left for someone else to reap).
inline bool processGone(long pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace vantorel::test
