// Claude Code started ahead of need, so that a prompt run only has to hand its prompt over.
// A spare is started exactly as a cold run of the most recent request would have been, minus
// what travels with the prompt (system text, schema, the prompt itself): it holds nothing of any
// request until one run takes it, serves that run alone and ends as runs do.
#pragma once

#include "claude/ClaudeState.h"
#include "platform/Child.h"

#include <sys/types.h>
#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

class WarmSpares : public std::enable_shared_from_this<WarmSpares> {
 public:
  static constexpr int kDefaultCount = 1;
  static constexpr int kMaxCount = 2;
  // Spares end after this long without a prompt, and start again after the next one.
  static constexpr Seconds kIdleLimit{600.0};
  // A spare's start takes a core for half a second: the next one starts only once the run that
  // asked has its first output or has ended, or this long after it asked, whichever comes first.
  static constexpr Seconds kRefillDelay{2.0};
  // Spares that end by themselves this many times in a row are not replaced until the next
  // prompt: a Claude Code that cannot start is not started over and over.
  static constexpr int kMaxFailures = 3;

  struct Limits {
    Seconds idle = kIdleLimit;
    Seconds refillDelay = kRefillDelay;
    Seconds grace = kKillGrace;
  };

  // How Claude Code is started: a run takes a spare only when it would start it exactly so.
  struct Options {
    std::string path;
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Options&) const = default;
  };

  // Held by the run that asked for a spare: the next spare waits until every holder has let go
  // (or kRefillDelay has passed since it asked).
  class Refill {
   public:
    Refill() = default;
    Refill(Refill&&) noexcept = default;
    Refill& operator=(Refill&& o) noexcept;
    ~Refill();
    void release();

   private:
    friend class WarmSpares;
    struct Hold;
    explicit Refill(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<Hold> hold_;
  };

  struct Taken {
    std::optional<Child::Started> spare;  // the child and the parent's ends of its three pipes
    Refill refill;
  };

  // `warmSpares` in the [General] section of settings.ini: kDefaultCount when not set, 0 to
  // turn spares off, at most kMaxCount.
  static int configuredCount();

  // The spares start on the pool.
  static std::shared_ptr<WarmSpares> create(asio::thread_pool& pool, int count);
  static std::shared_ptr<WarmSpares> create(asio::thread_pool& pool, int count, Limits limits);
  ~WarmSpares();
  WarmSpares(const WarmSpares&) = delete;
  WarmSpares& operator=(const WarmSpares&) = delete;

  // For a run about to start Claude Code so: a spare started exactly so, now this caller's
  // alone, or none. onExit is called once the spare ended and was reaped, from any thread. Every
  // request counts as use; from now on the spares follow these options (the first request starts
  // them). A spare whose program changed on disk since it started is never handed out.
  Taken take(const Options& options, Child::ExitFn onExit);

  // What the status check found: spares wait only while Claude Code is installed and signed in,
  // and run the program on disk.
  void claudeChecked(const ClaudeState& state);

  // For a Claude Code that cannot take a run's options on its input: the spares end and none
  // starts again while the agent runs.
  void disable(const std::string& why);

  // The process ids of the spares waiting now.
  std::vector<pid_t> waiting() const;

 private:
  struct Spare;
  struct ExitRelay;
  WarmSpares(asio::thread_pool& pool, int count, Limits limits);

  // Each *Locked step runs with m_ held; the spares it hands back are ended once it is released.
  void fillLocked();
  void startOne(const Options& options);
  void ended(const ExitRelay* relay);
  void refillReleased();
  void idleReached();
  void end(std::vector<std::unique_ptr<Spare>> spares);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorel
