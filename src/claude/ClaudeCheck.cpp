#include "claude/ClaudeCheck.h"

#include "base/Runtime.h"
#include "claude/Capture.h"
#include "claude/ClaudeArgs.h"
#include "claude/ClaudeLocator.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel {

namespace {

// The outcome of one computation, awaited by any number of checks.
struct Computation {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(const ClaudeState& state) = 0;
  };
  template <class Handler>
  struct WaiterFor : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(const ClaudeState& state) override {
      auto ex = asio::get_associated_executor(handler);
      // Resumed on the waiter's own executor, never inside the computation's completion.
      asio::post(ex, [h = std::move(handler), state]() mutable { std::move(h)(state); });
    }
    Handler handler;
  };

  std::mutex m;
  std::optional<ClaudeState> result;             // guarded by m
  std::vector<std::unique_ptr<Waiter>> waiters;  // guarded by m

  void complete(const ClaudeState& state) {
    std::vector<std::unique_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(m);
      result = state;
      waiting.swap(waiters);
    }
    for (auto& w : waiting) w->complete(state);
  }
};

template <class Token>
auto awaitComputation(std::shared_ptr<Computation> computation, Token&& token) {
  return asio::async_initiate<Token, void(ClaudeState)>(
      [](auto handler, std::shared_ptr<Computation> c) {
        using Handler = decltype(handler);
        std::unique_lock lock(c->m);
        if (c->result) {
          const ClaudeState state = *c->result;
          lock.unlock();
          Computation::WaiterFor<Handler>(std::move(handler)).complete(state);
          return;
        }
        c->waiters.push_back(std::make_unique<Computation::WaiterFor<Handler>>(std::move(handler)));
      },
      token, std::move(computation));
}

bool signedIn(const std::string& output) {
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto it = doc.find("loggedIn");
  if (it == doc.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number() && *it == 1;
}

asio::awaitable<ClaudeState> compute(asio::thread_pool& pool, ClaudeCheck::Limits limits) {
  ClaudeState state;
  state.at = std::chrono::system_clock::now();
  auto path = co_await ClaudeLocator::find(pool);
  if (!path) co_return state;
  state.path = path;
  auto version =
      co_await Proc::capture(pool, *path, ClaudeArgs::versionProbe(), limits.probe, path);
  state.installed = version.first;
  if (!state.installed) co_return state;
  // Only the output counts: the exit status of the sign-in probe is ignored.
  auto signIn = co_await Proc::capture(pool, *path, ClaudeArgs::signInProbe(), limits.probe, path);
  state.loggedIn = signedIn(signIn.second);
  co_return state;
}

}  // namespace

struct ClaudeCheck::Impl {
  Impl(asio::thread_pool& workers, Limits given) : pool(workers), limits(given) {}
  asio::thread_pool& pool;
  const Limits limits;
  std::mutex m;
  ClaudeState cache;                      // guarded by m
  std::shared_ptr<Computation> inflight;  // guarded by m
  std::vector<Watcher> watchers;          // guarded by m

  // Freshness counts from the start of the computation; a clock set back counts as fresh.
  bool fresh(std::chrono::system_clock::time_point now) const {
    return now <
           cache.at + std::chrono::duration_cast<std::chrono::system_clock::duration>(limits.fresh);
  }
};

ClaudeCheck::ClaudeCheck(asio::thread_pool& pool) : ClaudeCheck(pool, Limits{}) {}

// The computation holds the state, not the check: it may go on after the last copy is gone.
ClaudeCheck::ClaudeCheck(asio::thread_pool& pool, Limits limits)
    : impl_(std::make_shared<Impl>(pool, limits)) {}

void ClaudeCheck::watch(Watcher watcher) {
  std::lock_guard lock(impl_->m);
  impl_->watchers.push_back(std::move(watcher));
}

std::optional<ClaudeState> ClaudeCheck::fresh() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->fresh(std::chrono::system_clock::now())) return std::nullopt;
  return impl_->cache;
}

asio::awaitable<ClaudeState> ClaudeCheck::check(bool force) {
  auto impl = impl_;
  std::shared_ptr<Computation> computation;
  bool startIt = false;
  std::optional<ClaudeState> cached;
  {
    std::lock_guard lock(impl->m);
    if (!force && impl->fresh(std::chrono::system_clock::now())) {
      cached = impl->cache;
    } else if (impl->inflight) {
      computation = impl->inflight;
    } else {
      computation = std::make_shared<Computation>();
      impl->inflight = computation;
      startIt = true;
    }
  }
  if (cached) co_return *cached;
  if (startIt) {
    const auto startedAt = std::chrono::system_clock::now();
    // The cache is updated here rather than by the starting check, so that it still happens
    // when that check's caller has gone away.
    auto done = [impl, computation, startedAt](std::exception_ptr e, ClaudeState state) {
      if (e) {
        ReportEscape{"Claude Code status check"}(e);
        state = ClaudeState{};
        state.at = startedAt;
      }
      std::vector<Watcher> watchers;
      {
        std::lock_guard lock(impl->m);
        impl->cache = state;
        impl->inflight.reset();
        watchers = impl->watchers;
      }
      for (const auto& watcher : watchers) watcher(state);
      computation->complete(state);
    };
    asio::co_spawn(impl->pool, compute(impl->pool, impl->limits), std::move(done));
  }
  co_return co_await awaitComputation(computation, asio::use_awaitable);
}

}  // namespace vantorel
