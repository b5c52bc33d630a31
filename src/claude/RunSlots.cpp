#include "claude/RunSlots.h"

#include <utility>

namespace vantorel {

struct RunSlots::Ticket::Count {
  std::mutex m;
  int active = 0;  // guarded by m
};

RunSlots::Ticket& RunSlots::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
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
  }
  count_.reset();
}

RunSlots::RunSlots() : count_(std::make_shared<Ticket::Count>()) {}

std::optional<RunSlots::Ticket> RunSlots::tryTake() {
  std::lock_guard lock(count_->m);
  if (count_->active >= kMaxActive) return std::nullopt;
  ++count_->active;
  return Ticket(count_);
}

int RunSlots::active() const {
  std::lock_guard lock(count_->m);
  return count_->active;
}

}  // namespace vantorel
