#include "server/Activity.h"

#include <utility>

namespace vantorel {

std::uint64_t Activity::begin(std::string origin, std::string appName, std::function<void()> stop) {
  std::uint64_t id;
  {
    std::lock_guard guard(lock_);
    id = nextId_++;
    running_[id] = Running{{id, std::move(origin), std::move(appName)}, std::move(stop)};
  }
  if (onChange) onChange();
  return id;
}

void Activity::end(std::uint64_t id, RunRecord record) {
  {
    std::lock_guard guard(lock_);
    running_.erase(id);
    recent_.push_back(std::move(record));
    if (recent_.size() > kRecentRuns) recent_.pop_front();
  }
  if (onChange) onChange();
}

std::size_t Activity::stop(const std::optional<std::string>& origin) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, r] : running_) {
      if (origin && r.run.origin != *origin) continue;
      stops.push_back(r.stop);
    }
  }
  // Outside the lock: a stop may end its run at once, and the end takes the lock.
  for (auto& s : stops) s();
  return stops.size();
}

std::vector<ActiveRun> Activity::active() const {
  std::lock_guard guard(lock_);
  std::vector<ActiveRun> out;
  for (const auto& [id, r] : running_) out.push_back(r.run);
  return out;
}

std::vector<RunRecord> Activity::recent() const {
  std::lock_guard guard(lock_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace vantorel
