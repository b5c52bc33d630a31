// The real Claude Code in the tests, offline: the program pinned in
// tests/support/claude-code/package-lock.json (installed by scripts/claude-code-deps.sh) sends
// its model requests to a FakeMessagesApi instead of Anthropic's service.
//
//   test::FakeMessagesApi api;
//   test::FakeClaudeHome home(false);             // a private HOME, no stand-in in it
//   test::RealClaude claude(api, home.claude());     // links it where the agent's locator looks
//
// RealClaude sets process-wide environment variables for its lifetime, which the agent passes
// on to Claude Code; like FakeClaudeHome, one at a time per process.
#pragma once

#include "support/FakeMessagesApi.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantorel::test {

inline std::string realClaudePath() {
  return std::string(VANTOREL_TEST_DIR) + "/support/claude-code/node_modules/.bin/claude";
}

class RealClaude {
 public:
  RealClaude(const FakeMessagesApi& api, const std::string& linkAt) {
    if (!std::filesystem::exists(realClaudePath())) {
      throw std::runtime_error(
          "Claude Code is not installed for the tests: run "
          "scripts/claude-code-deps.sh");
    }
    std::filesystem::remove(linkAt);
    std::filesystem::create_symlink(realClaudePath(), linkAt);
    set("ANTHROPIC_API_KEY", "stand-in-key");
    set("ANTHROPIC_BASE_URL", api.url());
    // An error answer ends the run at once; Claude Code otherwise retries it ten times over
    // minutes. A stream cut short is then asked again once, not streamed.
    set("CLAUDE_CODE_MAX_RETRIES", "0");
    // Nothing but model requests: no reports to the Internet, which is not there.
    set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // The machine's own ways to sign in or pick a model stay out of the test.
    for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_MODEL",
                             "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}) {
      set(name, std::nullopt);
    }
  }
  ~RealClaude() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  RealClaude(const RealClaude&) = delete;
  RealClaude& operator=(const RealClaude&) = delete;

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantorel::test
