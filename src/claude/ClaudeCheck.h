// Whether Claude Code is installed and signed in, cached for 30 seconds.
#pragma once

#include "claude/ClaudeState.h"
#include "platform/Child.h"

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel {

// How long each of the version and sign-in probes may take.
inline constexpr Seconds kProbeLimit{15.0};

// Concurrent checks share one computation. Copies share one cache and one computation: the
// app makes one check and hands it to the server, which answers pages from the cache that the
// app's refreshes keep fresh.
class ClaudeCheck {
 public:
  struct Limits {
    Seconds fresh{30.0};
    Seconds probe = kProbeLimit;
  };

  // The probes run on the pool.
  explicit ClaudeCheck(asio::thread_pool& pool);
  ClaudeCheck(asio::thread_pool& pool, Limits limits);

  asio::awaitable<ClaudeState> check(bool force);
  // What check(false) would answer without waiting, if it would.
  std::optional<ClaudeState> fresh() const;

  // Called with what each computation found, on a thread of the pool, by whichever copy started
  // it: for those that follow Claude Code's coming and going (the warm spares).
  using Watcher = std::function<void(const ClaudeState&)>;
  void watch(Watcher watcher);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel
