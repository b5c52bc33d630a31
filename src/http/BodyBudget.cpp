#include "http/BodyBudget.h"

namespace vantorel {

void BodyBudget::setCap(std::size_t cap, std::size_t perHolder) {
  std::lock_guard guard(lock_);
  cap_ = cap;
  perHolder_ = perHolder;
}

std::shared_ptr<const void> BodyBudget::take(std::size_t bytes, const std::string& holder) {
  {
    std::lock_guard guard(lock_);
    if (held_ > cap_ || bytes > cap_ - held_) return nullptr;
    if (!holder.empty()) {
      std::size_t& mine = heldBy_[holder];
      if (mine > perHolder_ || bytes > perHolder_ - mine) {
        if (mine == 0) heldBy_.erase(holder);
        return nullptr;
      }
      mine += bytes;
    }
    held_ += bytes;
  }
  return std::shared_ptr<const void>(this, [self = shared_from_this(), bytes, holder](const void*) {
    self->giveBack(bytes, holder);
  });
}

void BodyBudget::giveBack(std::size_t bytes, const std::string& holder) {
  std::lock_guard guard(lock_);
  held_ -= bytes;
  if (holder.empty()) return;
  auto it = heldBy_.find(holder);
  if (it != heldBy_.end() && (it->second -= bytes) == 0) heldBy_.erase(it);
}

std::size_t BodyBudget::held() const {
  std::lock_guard guard(lock_);
  return held_;
}

std::size_t BodyBudget::cap() const {
  std::lock_guard guard(lock_);
  return cap_;
}

std::size_t BodyBudget::perHolder() const {
  std::lock_guard guard(lock_);
  return perHolder_;
}

}  // namespace vantorel
