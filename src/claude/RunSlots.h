// The prompt runs admitted and not yet finished: at most two at a time, shared fairly among
// the sites that ask. The server owns the slots; each admitted run holds a ticket until it ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

class RunSlots {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kMaxActive = 2;
  // What a caller turned away is told to wait before it asks again (Retry-After).
  static constexpr std::chrono::seconds kRetryAfter{2};
  // How long a caller turned away keeps its place in the queue for the next slot that frees.
  // Each refusal renews it, so a caller that asks again as kRetryAfter says keeps its place.
  static constexpr std::chrono::seconds kPlaceHeld{3 * kRetryAfter};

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
    Ticket(std::shared_ptr<Count> count, std::string who)
        : count_(std::move(count)), who_(std::move(who)) {}
    std::shared_ptr<Count> count_;  // none once given back
    std::string who_;
  };

  RunSlots();
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A slot for who (a site), or none. Callers turned away keep a place in the queue: ahead of
  // who are those that hold fewer runs than who does, and among those holding as many, the
  // ones turned away first. A free slot goes to who only when fewer callers wait ahead of it
  // than slots are free. So one caller that takes every slot as it frees cannot starve another
  // that asks again as told: the next slot that frees is the waiting one's.
  std::optional<Ticket> tryTake(std::string_view who = {}, Clock::time_point now = Clock::now());
  // The slots taken now.
  int active() const;

 private:
  std::shared_ptr<Ticket::Count> count_;
};

}  // namespace vantorel
