// Claude Code integration: its command line, finding it, the status check and prompt runs.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

using Seconds = std::chrono::duration<double>;

// The time limits of the Claude Code children.
inline constexpr Seconds kProbeLimit{15.0};
inline constexpr Seconds kShellLookupLimit{5.0};
inline constexpr Seconds kRunLimit{300.0};
inline constexpr Seconds kKillGrace{3.0};  // SIGTERM, then SIGKILL this much later

// The command lines of the Claude Code executable.
namespace ClaudeArgs {
std::vector<std::string> versionProbe();
std::vector<std::string> signInProbe();
// systemFile: the file that holds the system text; none for an empty system text. The text
// itself never goes on the command line, which every local user may read.
std::vector<std::string> promptRun(const std::optional<std::string>& systemFile,
                                   const std::optional<std::string>& model);
}  // namespace ClaudeArgs

namespace Proc {
// The PATH every child of ours gets.
std::string childPATH(const std::optional<std::string>& claudePath);

// Runs exe to its end under a time limit; true only for exit status 0 within the limit.
// Standard output is returned with invalid UTF-8 replaced.
asio::awaitable<std::pair<bool, std::string>> capture(std::string exe,
                                                      std::vector<std::string> args,
                                                      Seconds timeout,
                                                      std::optional<std::string> claudePath,
                                                      Seconds grace = kKillGrace);
}  // namespace Proc

namespace ClaudeLocator {
// The install locations first, then the login shell of the platform layer.
asio::awaitable<std::optional<std::string>> find();

// The lookup through a login shell alone: shell -lc "command -v claude".
asio::awaitable<std::optional<std::string>> find(std::string shell, Seconds limit);
// The last line of a shell's output that is not empty once trimmed of horizontal space.
std::string lastLine(std::string_view output);
}  // namespace ClaudeLocator

struct ClaudeState {
  std::chrono::system_clock::time_point at = std::chrono::system_clock::time_point::min();
  bool installed = false;
  bool loggedIn = false;
  std::optional<std::string> path;
};

// Declared outside their classes: g++ cannot use the member initializers of a nested struct in
// a default argument of the enclosing class.
struct ClaudeCheckLimits {
  Seconds fresh{30.0};
  Seconds probe = kProbeLimit;
};
struct ClaudeRunLimits {
  Seconds timeout = kRunLimit;
  Seconds grace = kKillGrace;
};

// Whether Claude Code is installed and signed in, cached for 30 seconds; concurrent checks
// share one computation.
class ClaudeCheck {
 public:
  using Limits = ClaudeCheckLimits;
  static ClaudeCheck& shared();
  explicit ClaudeCheck(Limits limits = {});
  ~ClaudeCheck();

  asio::awaitable<ClaudeState> check(bool force);
  // What check(false) would answer without waiting, if it would.
  std::optional<ClaudeState> fresh() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide count of prompt runs admitted and not yet finished.
namespace Runs {
inline constexpr int kMaxActive = 2;
std::mutex& l();
int& active();  // read and written only while l() is held
}  // namespace Runs

// One prompt run through Claude Code. onEvent and onEnd are called on the run's own strand;
// onEnd exactly once, after Runs::active was lowered.
class ClaudeRun : public std::enable_shared_from_this<ClaudeRun> {
 public:
  using EventFn = std::function<void(const std::string& name, const std::string& data)>;
  using EndFn = std::function<void()>;
  using Limits = ClaudeRunLimits;

  static std::shared_ptr<ClaudeRun> start(std::string path, std::string prompt, std::string system,
                                          std::optional<std::string> model, EventFn onEvent,
                                          EndFn onEnd, Limits limits = {});
  ~ClaudeRun();

  // Stops the child; the run ends through onEnd without a final event. Any thread.
  void kill();

 private:
  ClaudeRun();
  // Every step below runs on the run's strand.
  void launch();
  void failToStart(const std::string& description);
  void onStdout(std::string_view bytes);  // empty: end of file
  void onStderr(std::string_view bytes);  // empty: end of file
  void onExited(int code);
  void handle(std::string_view line);
  void maybeClose();
  void finish(const std::optional<std::string>& event, const std::string& data);
  void killProcess();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
