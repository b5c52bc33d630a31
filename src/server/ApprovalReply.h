// The reply through which the user's answer reaches a waiting pairing request.
#pragma once

#include <functional>
#include <memory>

namespace vantorel {

// Copies share one answer: the first call delivers it, later calls do nothing, and if the last
// copy goes away unanswered the request is refused. Callable from any thread.
class ApprovalReply {
 public:
  explicit ApprovalReply(std::function<void(bool)> deliver);
  void operator()(bool allowed) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantorel
