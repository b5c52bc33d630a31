#include "server/ApprovalReply.h"

#include <atomic>

namespace vantorel {

struct ApprovalReply::State {
  std::function<void(bool)> deliver;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.exchange(true) || !deliver) return;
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
  if (state_->answered.exchange(true)) return;
  auto deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  if (deliver) deliver(allowed);
}

}  // namespace vantorel
