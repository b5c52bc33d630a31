// Bytes of request bodies held at once, across every connection of a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel {

// Shares are taken on the network strand and given back wherever the last copy of their
// request goes (a worker thread, most often), hence the lock.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // cap: the bytes held at once; perHolder: the most that one holder may hold of them.
  explicit BodyBudget(std::size_t cap, std::size_t perHolder = SIZE_MAX)
      : cap_(cap), perHolder_(perHolder) {}

  // For tests, before any share is taken.
  void setCap(std::size_t cap, std::size_t perHolder = SIZE_MAX);

  // A share of bytes, counted against holder as well when one is named; given back when the
  // last copy of the pointer goes. Null when it would take the bytes held past the cap, or
  // holder's past its part.
  std::shared_ptr<const void> take(std::size_t bytes, const std::string& holder = {});
  std::size_t held() const;
  std::size_t cap() const;
  std::size_t perHolder() const;

 private:
  void giveBack(std::size_t bytes, const std::string& holder);

  mutable std::mutex lock_;  // guards everything below
  std::size_t cap_;
  std::size_t perHolder_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t> heldBy_;  // only holders that hold something
};

}  // namespace vantorel
