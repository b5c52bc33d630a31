// The bytes of large request bodies held at once, across every connection of a server.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace vantorel {

// Shares are taken on the network strand and given back wherever the last copy of their
// request goes (a worker thread, most often), hence the atomic count.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}

  // For tests, before any share is taken.
  void setCap(std::size_t cap) { cap_ = cap; }

  // A share of bytes, given back when the last copy of the pointer goes; null when it would
  // take the bytes held past the cap.
  std::shared_ptr<const void> take(std::size_t bytes) {
    const std::size_t cap = cap_.load();
    std::size_t held = held_.load();
    do {
      if (held > cap || bytes > cap - held) return nullptr;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return std::shared_ptr<const void>(
        this, [self = shared_from_this(), bytes](const void*) { self->held_ -= bytes; });
  }
  std::size_t held() const { return held_.load(); }
  std::size_t cap() const { return cap_.load(); }

 private:
  std::atomic<std::size_t> cap_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace vantorel
