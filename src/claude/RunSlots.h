// The prompt runs admitted and not yet finished: at most two at a time. The server owns the
// slots; each admitted run holds a ticket until it ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace vantorel {

class RunSlots {
 public:
  static constexpr int kMaxActive = 2;

  // One slot taken. Gives it back once: on release() or when destroyed, whichever comes first.
  // A ticket may outlive its RunSlots.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    void release();

   private:
    friend class RunSlots;
    struct Count;
    explicit Ticket(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;  // none once given back
  };

  RunSlots();
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A slot, or none when kMaxActive runs hold one.
  std::optional<Ticket> tryTake();
  // The slots taken now.
  int active() const;

 private:
  std::shared_ptr<Ticket::Count> count_;
};

}  // namespace vantorel
