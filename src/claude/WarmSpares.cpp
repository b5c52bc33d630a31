#include "claude/WarmSpares.h"

#include "base/Log.h"
#include "claude/Capture.h"
#include "platform/FileStamp.h"
#include "platform/Preferences.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

namespace vantorel {
namespace {

constexpr const char* kCountKey = "warmSpares";

template <class Duration>
asio::steady_timer::duration ticks(Duration d) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(d);
}

}  // namespace

// Passes a spare's end to the run that took it, or, while it waits, to the spares.
struct WarmSpares::ExitRelay {
  std::weak_ptr<WarmSpares> spares;
  std::mutex m;
  std::optional<ChildExit> exit;  // guarded by m: how it ended while nobody had taken it
  Child::ExitFn to;               // guarded by m: the run that took it

  void fire(ChildExit how) {
    Child::ExitFn target;
    {
      std::lock_guard lock(m);
      if (to) {
        target = to;
      } else {
        exit = how;
      }
    }
    if (target) {
      target(how);
    } else if (auto owner = spares.lock()) {
      owner->ended(this);
    }
  }
  // Called outside the spares' lock: an end that came first is passed on at once.
  void handTo(Child::ExitFn fn) {
    std::optional<ChildExit> already;
    {
      std::lock_guard lock(m);
      if (exit) {
        already = exit;
      } else {
        to = fn;
      }
    }
    if (already) fn(*already);
  }
  bool hasEnded() {
    std::lock_guard lock(m);
    return exit.has_value();
  }
};

struct WarmSpares::Spare {
  Options options;
  std::optional<FileStamp> exe;  // the program as it was when the spare started
  Child::Started started;
  std::shared_ptr<ExitRelay> relay;
};

struct WarmSpares::Refill::Hold {
  std::weak_ptr<WarmSpares> spares;
  std::atomic<bool> released{false};
  void release() {
    if (released.exchange(true)) return;
    if (auto owner = spares.lock()) owner->refillReleased();
  }
};

struct WarmSpares::State {
  State(asio::thread_pool& workers, int n, Limits given)
      : pool(workers), count(n), limits(given), idle(workers) {}
  asio::thread_pool& pool;
  const int count;
  const Limits limits;
  mutable std::mutex m;
  // The options of the most recent request; none before the first one, after kIdleLimit without
  // one, and while Claude Code is not there.
  std::optional<Options> wanted;  // guarded by m
  bool claudeReady = true;        // guarded by m
  bool disabled = false;          // guarded by m
  int starting = 0;               // guarded by m
  int holds = 0;                  // guarded by m: Refills not yet let go
  int failures = 0;               // guarded by m: spares that ended by themselves in a row
  std::vector<std::unique_ptr<Spare>> spares;  // guarded by m
  asio::steady_timer idle;                     // touched with m held
};

// ----- Refill -----

WarmSpares::Refill& WarmSpares::Refill::operator=(Refill&& o) noexcept {
  if (this != &o) {
    release();
    hold_ = std::move(o.hold_);
  }
  return *this;
}

WarmSpares::Refill::~Refill() {
  release();
}

void WarmSpares::Refill::release() {
  if (auto hold = std::move(hold_)) hold->release();
}

// ----- WarmSpares -----

int WarmSpares::configuredCount() {
  const auto text = Preferences::text(kCountKey);
  if (!text) return kDefaultCount;
  int n = -1;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, n);
  if (ec == std::errc() && ptr == end && n >= 0 && n <= kMaxCount) return n;
  const int used = (ec == std::errc() && ptr == end && n > kMaxCount) ? kMaxCount : kDefaultCount;
  Log::warning(Preferences::settingsPath() + ": " + kCountKey + " must be 0, 1 or 2, not \"" +
               *text + "\"; using " + std::to_string(used) + ".");
  return used;
}

std::shared_ptr<WarmSpares> WarmSpares::create(asio::thread_pool& pool, int count) {
  return create(pool, count, Limits{});
}

std::shared_ptr<WarmSpares> WarmSpares::create(asio::thread_pool& pool, int count, Limits limits) {
  return std::shared_ptr<WarmSpares>(new WarmSpares(pool, std::clamp(count, 0, kMaxCount), limits));
}

WarmSpares::WarmSpares(asio::thread_pool& pool, int count, Limits limits)
    : state_(std::make_unique<State>(pool, count, limits)) {}

WarmSpares::~WarmSpares() {
  std::vector<std::unique_ptr<Spare>> left;
  {
    std::lock_guard lock(state_->m);
    left.swap(state_->spares);
    state_->idle.cancel();
  }
  end(std::move(left));
}

WarmSpares::Taken WarmSpares::take(const Options& options, Child::ExitFn onExit) {
  auto& s = *state_;
  Taken taken;
  std::vector<std::unique_ptr<Spare>> stale;
  std::shared_ptr<ExitRelay> relay;
  {
    std::lock_guard lock(s.m);
    if (s.count == 0 || s.disabled) return taken;
    s.failures = 0;
    s.idle.expires_after(ticks(s.limits.idle));
    s.idle.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->idleReached();
    });

    auto hold = std::make_shared<Refill::Hold>();
    hold->spares = weak_from_this();
    ++s.holds;
    auto timer = std::make_shared<asio::steady_timer>(s.pool, ticks(s.limits.refillDelay));
    timer->async_wait([timer, hold](std::error_code) { hold->release(); });
    taken.refill = Refill(hold);

    if (s.wanted != options) {
      s.wanted = options;
      stale.swap(s.spares);
    } else {
      const auto exeNow = stampOf(options.path);
      while (!s.spares.empty() && !taken.spare) {
        auto spare = std::move(s.spares.front());
        s.spares.erase(s.spares.begin());
        if (!exeNow || spare->exe != exeNow || spare->relay->hasEnded() ||
            spare->started.child->imageReplaced()) {
          stale.push_back(std::move(spare));
          continue;
        }
        taken.spare = std::move(spare->started);
        relay = spare->relay;
      }
    }
    fillLocked();
  }
  if (relay) relay->handTo(std::move(onExit));
  end(std::move(stale));
  return taken;
}

void WarmSpares::claudeChecked(const ClaudeState& state) {
  auto& s = *state_;
  std::vector<std::unique_ptr<Spare>> stale;
  {
    std::lock_guard lock(s.m);
    s.claudeReady = state.installed && state.loggedIn && state.path.has_value();
    if (!s.claudeReady || (s.wanted && s.wanted->path != *state.path)) {
      // Started again by the next prompt, which finds Claude Code ready by then.
      s.wanted.reset();
      stale.swap(s.spares);
    } else {
      for (auto it = s.spares.begin(); it != s.spares.end();) {
        if ((*it)->exe != stampOf((*it)->options.path) || (*it)->started.child->imageReplaced()) {
          stale.push_back(std::move(*it));
          it = s.spares.erase(it);
        } else {
          ++it;
        }
      }
      fillLocked();
    }
  }
  end(std::move(stale));
}

void WarmSpares::disable(const std::string& why) {
  std::vector<std::unique_ptr<Spare>> left;
  {
    std::lock_guard lock(state_->m);
    if (state_->disabled) return;
    state_->disabled = true;
    left.swap(state_->spares);
  }
  Log::warning("No more warm Claude Code: " + why);
  end(std::move(left));
}

std::vector<pid_t> WarmSpares::waiting() const {
  std::lock_guard lock(state_->m);
  std::vector<pid_t> pids;
  for (const auto& spare : state_->spares) pids.push_back(spare->started.child->pid());
  return pids;
}

void WarmSpares::fillLocked() {
  auto& s = *state_;
  if (!s.wanted || s.disabled || !s.claudeReady || s.holds > 0) return;
  if (s.failures >= kMaxFailures) return;
  while (static_cast<int>(s.spares.size()) + s.starting < s.count) {
    ++s.starting;
    asio::post(s.pool,
               [self = shared_from_this(), options = *s.wanted] { self->startOne(options); });
  }
}

void WarmSpares::startOne(const Options& options) {
  auto& s = *state_;
  auto spare = std::make_unique<Spare>();
  spare->options = options;
  spare->exe = stampOf(options.path);
  spare->relay = std::make_shared<ExitRelay>();
  spare->relay->spares = weak_from_this();
  auto spawned = Child::spawn(
      s.pool, {options.path, options.args, Proc::childPATH(options.path), options.cwd, true, true},
      [relay = spare->relay](ChildExit how) { relay->fire(how); });

  std::vector<std::unique_ptr<Spare>> unwanted;
  {
    std::lock_guard lock(s.m);
    --s.starting;
    if (auto* failure = std::get_if<std::string>(&spawned)) {
      Log::warning("A warm Claude Code was not started: " + *failure);
      ++s.failures;
      return;
    }
    spare->started = std::move(std::get<Child::Started>(spawned));
    if (spare->relay->hasEnded()) {
      ++s.failures;
      fillLocked();
      return;
    }
    // The options moved on, or Claude Code went away, while it started.
    if (s.wanted != options || s.disabled || !s.claudeReady ||
        spare->exe != stampOf(options.path)) {
      unwanted.push_back(std::move(spare));
    } else {
      s.spares.push_back(std::move(spare));
    }
  }
  end(std::move(unwanted));
}

void WarmSpares::ended(const ExitRelay* relay) {
  auto& s = *state_;
  std::lock_guard lock(s.m);
  auto it = std::find_if(s.spares.begin(), s.spares.end(),
                         [relay](const auto& spare) { return spare->relay.get() == relay; });
  if (it == s.spares.end()) return;  // ended on purpose, or taken meanwhile
  s.spares.erase(it);
  ++s.failures;
  fillLocked();
}

void WarmSpares::refillReleased() {
  std::lock_guard lock(state_->m);
  --state_->holds;
  fillLocked();
}

void WarmSpares::idleReached() {
  std::vector<std::unique_ptr<Spare>> left;
  {
    std::lock_guard lock(state_->m);
    state_->wanted.reset();
    left.swap(state_->spares);
  }
  end(std::move(left));
}

// Standard input closed, a spare ends at once and cleans up after itself; one that does not is
// killed after the grace.
void WarmSpares::end(std::vector<std::unique_ptr<Spare>> spares) {
  for (auto& spare : spares) {
    spare->started.in = Fd();
    auto child = spare->started.child;
    auto timer = std::make_shared<asio::steady_timer>(state_->pool, ticks(state_->limits.grace));
    timer->async_wait([timer, child](std::error_code ec) {
      if (!ec) child->signal(SIGKILL);
    });
  }
}

}  // namespace vantorel
