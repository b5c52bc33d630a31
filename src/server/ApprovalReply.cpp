#include "server/ApprovalReply.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace vantorel {

struct ApprovalReply::State {
  std::function<void(bool)> deliver;  // touched only by whoever sets `ended`
  std::atomic<bool> ended{false};     // answered or withdrawn
  std::mutex lock;                    // guards the three below
  bool withdrawn = false;
  bool shown = false;
  std::function<void()> onWithdrawn;

  ~State() {
    if (ended.exchange(true) || !deliver) return;
    try {
      deliver(false);  // nobody answered: the request is refused
    } catch (...) {
      // A destructor cannot pass the failure on; the waiting request is then left to its
      // peer's timeout, as with any failed send.
    }
  }
};

ApprovalReply::ApprovalReply(std::function<void(bool)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void ApprovalReply::operator()(bool allowed) const {
  if (state_->ended.exchange(true)) return;
  auto deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  if (deliver) deliver(allowed);
}

bool ApprovalReply::withdrawn() const {
  std::lock_guard guard(state_->lock);
  return state_->withdrawn;
}

bool ApprovalReply::shown() const {
  // Under the lock that the withdrawal reads it with: either the question is put and the
  // withdrawal sees it, or the withdrawal came first and it is not put.
  std::lock_guard guard(state_->lock);
  if (state_->ended.load()) return false;  // withdrawn, or answered already
  state_->shown = true;
  return true;
}

void ApprovalReply::onWithdrawn(std::function<void()> fn) const {
  std::unique_lock guard(state_->lock);
  if (!state_->withdrawn) {
    state_->onWithdrawn = std::move(fn);
    return;
  }
  guard.unlock();
  if (fn) fn();
}

ApprovalReply::Withdrawal ApprovalReply::withdrawal() const {
  Withdrawal w;
  w.state_ = state_;
  return w;
}

bool ApprovalReply::Withdrawal::operator()() const {
  auto state = state_.lock();
  if (!state || state->ended.exchange(true)) return false;
  std::lock_guard guard(state->lock);  // after shown(), if that came first
  state->deliver = nullptr;            // the request ends without an answer
  return true;
}

bool ApprovalReply::Withdrawal::wasShown() const {
  auto state = state_.lock();
  if (!state) return false;
  std::lock_guard guard(state->lock);
  return state->shown;
}

void ApprovalReply::Withdrawal::announce() const {
  auto state = state_.lock();
  if (!state) return;  // nobody holds the reply any more: nobody to tell
  std::function<void()> fn;
  {
    std::lock_guard guard(state->lock);
    if (std::exchange(state->withdrawn, true)) return;
    fn = std::move(state->onWithdrawn);
    state->onWithdrawn = nullptr;
  }
  if (fn) fn();
}

}  // namespace vantorel
