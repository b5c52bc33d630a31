// One prompt run through Claude Code.
#pragma once

#include "claude/Prompt.h"
#include "claude/RunSlots.h"
#include "claude/WarmSpares.h"
#include "platform/Child.h"

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// How long a prompt run may take, counted from its launch.
inline constexpr Seconds kRunLimit{300.0};
// How long a warm Claude Code has to accept a run's options before the run starts cold.
inline constexpr Seconds kOptionsLimit{10.0};

// onEvent and onEnd are called on the run's own strand; onEnd exactly once, after the run gave
// its slot back.
class ClaudeRun : public std::enable_shared_from_this<ClaudeRun> {
 public:
  using EventFn = std::function<void(const std::string& name, const std::string& data)>;
  using EndFn = std::function<void()>;
  // The directory Claude Code works in, asked for on the run's strand as it launches. Throws
  // std::runtime_error when there is none to use; the run then fails to start.
  using WorkDirFn = std::function<std::string()>;
  struct Limits {
    Seconds timeout = kRunLimit;
    Seconds grace = kKillGrace;
    Seconds options = kOptionsLimit;
  };

  // The run lives on a strand of the pool and holds the slot until it ends. With spares it takes
  // a warm Claude Code when one was started as this run would start it, and hands it the system
  // text, the schema and the prompt on its input; a spare that does not take them is given up
  // and the run starts cold, as it does without one.
  static std::shared_ptr<ClaudeRun> start(asio::thread_pool& pool, RunSlots::Ticket slot,
                                          WorkDirFn workDir, std::string path, Prompt prompt,
                                          EventFn onEvent, EndFn onEnd);
  static std::shared_ptr<ClaudeRun> start(asio::thread_pool& pool, RunSlots::Ticket slot,
                                          WorkDirFn workDir, std::string path, Prompt prompt,
                                          EventFn onEvent, EndFn onEnd, Limits limits,
                                          std::shared_ptr<WarmSpares> spares = nullptr);
  ~ClaudeRun();

  // Stops the child; the run ends through onEnd without a final event. Any thread.
  void kill();

 private:
  ClaudeRun();
  // Every step below runs on the run's strand.
  void launch();
  void startCold();
  void useSpare(Child::Started spare);
  void handOver();
  void giveUpSpare(const std::string& why, bool disableSpares);
  void listenTo(Child::Started& started);
  Child::ExitFn exitHandler();
  void failToStart(const std::string& description);
  // child: which of the run's children the bytes or the end come from; only the current one's
  // count, so that a spare given up is not heard from again.
  void onStdout(unsigned child, std::string_view bytes);  // empty: end of file
  void onStderr(unsigned child, std::string_view bytes);  // empty: end of file
  void onExited(unsigned child, ChildExit exit);
  void handle(std::string_view line);
  void maybeClose();
  void finish(const std::optional<std::string>& event, const std::string& data);
  void killProcess();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
