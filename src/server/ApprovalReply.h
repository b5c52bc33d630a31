// The reply through which the user's answer reaches a waiting pairing request.
#pragma once

#include <functional>
#include <memory>

namespace vantorel {

// Copies share one answer: the first call delivers it, later calls do nothing, and if the last
// copy goes away unanswered the request is refused. When the requester goes away first, the
// question is withdrawn: the request ends without an answer and later answers do nothing.
// Callable from any thread.
class ApprovalReply {
  struct State;

 public:
  explicit ApprovalReply(std::function<void(bool)> deliver);
  void operator()(bool allowed) const;

  // Whether the requester has gone away: the question need not be put, or can be taken back.
  bool withdrawn() const;
  // Says that the question is being put in front of the user now. False when the requester
  // withdrew it first: it is then not put at all. Only questions put count toward the limits
  // on questions.
  bool shown() const;
  // Runs fn once when the question is withdrawn, on the thread that withdraws it, or at once
  // when it already has been. A later call replaces an fn that has not run.
  void onWithdrawn(std::function<void()> fn) const;

  // The requester's hold on the question: it can withdraw it without keeping it open, so a
  // reply dropped by everyone who was to answer it still refuses.
  class Withdrawal {
   public:
    // Ends the question without an answer: true when it was still open, false when it had
    // been answered (or dropped).
    bool operator()() const;
    // After an end that returned true, tells the reply's holders (withdrawn(), onWithdrawn).
    // A step of its own, so that the requester can first put its own state in order.
    void announce() const;
    // After an end that returned true: whether the question had been put to the user by then.
    bool wasShown() const;

   private:
    friend class ApprovalReply;
    std::weak_ptr<State> state_;
  };
  Withdrawal withdrawal() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorel
