// What the status check found out about Claude Code.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vantorel {

struct ClaudeState {
  std::chrono::system_clock::time_point at = std::chrono::system_clock::time_point::min();
  bool installed = false;
  bool loggedIn = false;
  std::optional<std::string> path;
};

}  // namespace vantorel
