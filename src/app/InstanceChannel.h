// One agent per user and data directory. The first process takes a lock and listens on a local
// socket; a later one finds the lock held and asks the running agent, over that socket, to show
// itself. The socket carries one command line per connection ("show", "stop [ORIGIN]"),
// answered by one line: "ok" and what was done, or "error " and why.
#pragma once

#include "platform/InstanceLock.h"
#include "server/Activity.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

class InstanceChannel : public QObject {
 public:
  static constexpr const char* kAlreadyRunning = "Vantorel is already running.";
  // What an agent in the console answers to "show" (after "error "): it has no window.
  static constexpr const char* kNoWindow =
      "Vantorel is running in a terminal (vantorel --headless), which has no window to show.";
  static constexpr std::size_t kMaxLine = 4096;
  // How long a peer has to send its command line; then it is closed, so that idle peers hold no
  // descriptors.
  static constexpr std::chrono::milliseconds kLineTimeout{3'000};
  // How long a second launch waits for the running agent to answer; it may be starting.
  static constexpr std::chrono::milliseconds kAnswerTimeout{5'000};

  // A command's handler gets the words after the command's name and returns the answer line.
  using Command = std::function<std::string(const std::vector<std::string>& args)>;

  // The channel at socketPath, locked by socketPath + ".lock".
  explicit InstanceChannel(QString socketPath = defaultSocketPath());

  // $XDG_RUNTIME_DIR/vantorel-<digest of the data directory>.sock, or instance.sock in the
  // data directory when there is no runtime directory.
  static QString defaultSocketPath();

  enum class Claim { first, running };
  // first: this process is the agent and listens (or, when listening failed, runs without
  // being found, said on standard error). running: another agent holds the lock.
  Claim claim();

  // claim(); when another agent runs, asks it to show itself and returns the exit status:
  // 0 after kAlreadyRunning on out, 1 with the reason on err when it did not answer.
  std::optional<int> claimOrHandOver(std::FILE* out = stdout, std::FILE* err = stderr);

  // For an agent that may run beside others of its kind (the console): claims the channel when
  // no agent holds it, so that `vantorel stop` reaches this one, and hands over to a desktop
  // agent that holds it, as claimOrHandOver() does. Beside another console agent, which answers
  // "show" with kNoWindow, it runs without the channel.
  std::optional<int> claimOrRunBeside(std::FILE* out = stdout, std::FILE* err = stderr);

  // Replaces the handler of name.
  void setCommand(const std::string& name, Command command);
  // Answers "stop [ORIGIN]" by stopping the runs of activity (of ORIGIN only), with "ok " and
  // how many were asked to stop. activity must outlive the channel.
  void takeStop(Activity& activity);

  // How long a peer has to send its command line; shorter only in tests.
  std::chrono::milliseconds lineTimeout = kLineTimeout;

  // Sends line to the agent listening at socketPath and returns its answer; none when nothing
  // answered within timeout. Blocks: for a process that is not the agent.
  static std::optional<std::string> send(const QString& socketPath, const std::string& line,
                                         std::chrono::milliseconds timeout = kAnswerTimeout);

 private:
  // What the agent holding the lock answered to "show", told to the user; the exit status.
  static int reportHandOver(const std::optional<std::string>& answer, std::FILE* out,
                            std::FILE* err);
  void accept();
  std::string answer(const std::string& line);

  QString socketPath_;
  InstanceLock lock_;
  QLocalServer server_;
  std::map<std::string, Command> commands_;
};

}  // namespace vantorel
