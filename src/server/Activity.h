// What the sites are doing with the user's plan: the runs going on now and the last ones that
// ended. Never prompts or answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// One ended run.
struct RunRecord {
  std::chrono::system_clock::time_point endedAt;
  std::string origin;
  std::string appName;
  std::string model;    // "default" when the page named none
  std::string outcome;  // "ok", "error" or "stopped"
  double seconds = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  bool operator==(const RunRecord&) const = default;
};

// One run going on.
struct ActiveRun {
  std::uint64_t id = 0;
  std::string origin;
  std::string appName;
  bool operator==(const ActiveRun&) const = default;
};

// Thread-safe; owned by the server. onChange is called, from the thread that made the change,
// after every begin and end.
class Activity {
 public:
  static constexpr std::size_t kRecentRuns = 100;

  // stop ends the run as its page's leaving would, and the run then ends as "stopped"; it may
  // be called from any thread, also before the run has started.
  std::uint64_t begin(std::string origin, std::string appName, std::function<void()> stop);
  void end(std::uint64_t id, RunRecord record);

  // Stops the running answers of origin, or all; returns how many were asked to stop.
  std::size_t stop(const std::optional<std::string>& origin = std::nullopt);

  std::vector<ActiveRun> active() const;
  std::vector<RunRecord> recent() const;  // oldest first

  std::function<void()> onChange;  // set before the server starts

 private:
  struct Running {
    ActiveRun run;
    std::function<void()> stop;
  };
  mutable std::mutex lock_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Running> running_;
  std::deque<RunRecord> recent_;
};

}  // namespace vantorel
