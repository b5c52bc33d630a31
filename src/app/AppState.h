// The one observable application state: what the tray menu shows and the actions it offers.
// Lives on the Qt main thread; every field is read and written there only.
#pragma once

#include "app/Prompts.h"
#include "app/Snapshot.h"
#include "app/Terminal.h"
#include "claude/ClaudeState.h"
#include "server/VantorelServer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {

class QuestionScheduler;

class AppState : public QObject {
  Q_OBJECT

 public:
  // What AppState works with; each empty member but the server takes the real thing. Tests
  // replace them.
  struct Services {
    // Required: the front end makes it on the executors that main() made. Its store must
    // outlive the pool, not just the AppState: store work queued there may still be running.
    std::shared_ptr<VantorelServer> server;
    std::function<std::uint16_t()> port;
    // Runs a forced Claude Code check; calls back once, from any thread.
    std::function<void(std::function<void(ClaudeState)>)> check;
    // Calls fn on the main thread after delay.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> later;
    // Writes (and, on a desktop, opens) a terminal script; the console opens none and says
    // opened, as its offer names the script itself.
    std::function<Terminal::Launch(const std::string& script)> terminal;
    std::function<bool()> loginItemEnabled;
    std::function<std::optional<std::string>(bool on)> setLoginItemEnabled;
    std::function<void(const std::string& line)> systemLog;
    std::shared_ptr<Prompts> prompts;
    // The least pause between two pairing questions, and how long a dialog's "Allow" waits
    // (Approval::kAnswerDelay); empty: Approval::configuredAnswerDelay().
    std::optional<std::chrono::milliseconds> answerDelay;
    // Runs store work off the main thread, one job after another in the order given: the
    // store waits on other processes' file locks and on fsync, and the tray must not freeze.
    std::function<void(std::function<void()> job)> storeWork;
  };

  static constexpr std::chrono::milliseconds kRefreshInterval{30'000};
  static constexpr std::chrono::milliseconds kPollStep{5'000};
  static constexpr int kPollCount = 36;
  static constexpr const char* kDefaultInstallScriptURL = "https://claude.ai/install.sh";

  explicit AppState(Services services = {}, QObject* parent = nullptr);
  ~AppState() override;

  // The published fields.
  const ServerStatus& server() const { return snapshot_.server; }
  bool claudeInstalled() const { return snapshot_.claudeInstalled; }
  bool loggedIn() const { return snapshot_.loggedIn; }
  const std::optional<std::string>& claudePath() const { return snapshot_.claudePath; }
  bool checked() const { return snapshot_.checked; }
  const std::vector<PairingInfo>& pairings() const { return snapshot_.pairings; }
  const std::vector<ActiveRun>& active() const { return snapshot_.active; }
  const std::vector<RunRecord>& recent() const { return snapshot_.recent; }
  bool loginItem() const { return snapshot_.loginItem; }

  const AppSnapshot& snapshot() const { return snapshot_; }
  bool ready() const { return snapshot_.ready(); }
  QString statusLine() const { return snapshot_.statusLine(); }
  VantorelServer& httpServer() { return *server_; }

  // Starts the server, the refresh timer and the refresh on every menu opening, refreshes,
  // and offers to install Claude Code or to sign in. Runs once; later calls do nothing.
  void start();
  // Restarts the listener ("Try Again").
  void restartServer();
  void refresh();
  void disconnect(const PairingInfo& pairing);
  // Ends every run going on, as Stop in the menu does.
  void stopRuns();
  void disconnectAll();
  void setLoginItem(bool on);
  // Each returns the script written, if any.
  std::optional<std::string> installClaude();
  std::optional<std::string> signIn();
  // Puts the pairing question to the user through the QuestionScheduler; reply gets true only
  // for "Allow".
  void askApproval(const QString& appName, const QString& origin, ApprovalReply reply);

  // The scripts run in a terminal.
  static std::string installScript(const std::string& url);
  static std::string signInScript(const std::string& claudePath);

 signals:
  void serverChanged();
  void claudeInstalledChanged();
  void loggedInChanged();
  void claudePathChanged();
  void checkedChanged();
  void pairingsChanged();
  void loginItemChanged();
  void activityChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Gate;

  void pollSoon();
  // Lists the pairings on the store queue; the list reaches the main thread as setPairings.
  void reloadPairings();
  void firstLaunchCheck();
  void checkThen(std::function<void()> then);
  void apply(const ClaudeState& state);
  // An error dialog (or line, in the console) for a change the user asked for that failed.
  void reportFailure(const QString& message, const std::string& reason);
  // A terminal action that found no terminal window to run in: what to run by hand.
  void reportNoTerminal(const QString& purpose, const std::string& script);

  // Every assignment notifies, also of an equal value.
  void setServer(const ServerStatus& v);
  void setClaudeInstalled(bool v);
  void setLoggedIn(bool v);
  void setClaudePath(const std::optional<std::string>& v);
  void setChecked(bool v);
  void setPairings(std::vector<PairingInfo> v);
  // Not every call notifies: changes of runs come often, and the same lists change nothing.
  void setActivity(std::vector<ActiveRun> active, std::vector<RunRecord> recent);
  void setLoginItemField(bool v);

  Services services_;
  std::shared_ptr<VantorelServer> server_;
  std::shared_ptr<Gate> gate_;
  AppSnapshot snapshot_;
  QTimer* timer_ = nullptr;
  bool started_ = false;
  QuestionScheduler* questions_ = nullptr;  // a child of this
};

}  // namespace vantorel
