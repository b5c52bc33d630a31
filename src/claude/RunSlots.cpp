#include "claude/RunSlots.h"

#include <map>
#include <utility>

namespace vantorel {

struct RunSlots::Ticket::Count {
  // The callers turned away that still hold their place.
  struct Waiting {
    Clock::time_point since;  // first turned away
    Clock::time_point last;   // last turned away
  };

  std::mutex m;
  int active = 0;                                       // guarded by m
  std::map<std::string, int, std::less<>> holding;      // runs by caller; guarded by m
  std::map<std::string, Waiting, std::less<>> waiting;  // guarded by m

  int heldBy(std::string_view who) const {
    auto it = holding.find(who);
    return it == holding.end() ? 0 : it->second;
  }
};

RunSlots::Ticket& RunSlots::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
    who_ = std::move(o.who_);
  }
  return *this;
}

RunSlots::Ticket::~Ticket() {
  release();
}

void RunSlots::Ticket::release() {
  if (!count_) return;
  {
    std::lock_guard lock(count_->m);
    --count_->active;
    if (auto it = count_->holding.find(who_); it != count_->holding.end() && --it->second == 0)
      count_->holding.erase(it);
  }
  count_.reset();
}

RunSlots::RunSlots() : count_(std::make_shared<Ticket::Count>()) {}

std::optional<RunSlots::Ticket> RunSlots::tryTake(std::string_view who, Clock::time_point now) {
  std::lock_guard lock(count_->m);
  auto& waiting = count_->waiting;
  std::erase_if(waiting, [now](const auto& entry) { return now - entry.second.last > kPlaceHeld; });
  auto mine = waiting.find(who);
  const Clock::time_point since = mine == waiting.end() ? now : mine->second.since;
  const int held = count_->heldBy(who);
  int ahead = 0;
  for (const auto& [other, place] : waiting) {
    if (other == who) continue;
    const int otherHeld = count_->heldBy(other);
    if (otherHeld < held || (otherHeld == held && place.since < since)) ++ahead;
  }
  if (kMaxActive - count_->active > ahead) {
    if (mine != waiting.end()) waiting.erase(mine);
    ++count_->active;
    ++count_->holding[std::string(who)];
    return Ticket(count_, std::string(who));
  }
  if (mine == waiting.end()) {
    waiting.emplace(std::string(who), Ticket::Count::Waiting{now, now});
  } else {
    mine->second.last = now;
  }
  return std::nullopt;
}

int RunSlots::active() const {
  std::lock_guard lock(count_->m);
  return count_->active;
}

}  // namespace vantorel
