#include "app/AppState.h"

#include "app/Approval.h"
#include "app/QuestionScheduler.h"
#include "app/ShownText.h"
#include "app/Terminal.h"
#include "base/Runtime.h"
#include "claude/ClaudeCheck.h"
#include "platform/LoginItem.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "store/Store.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace vantorel {

// Lets other threads queue work onto the main thread for as long as the AppState exists. Work
// queued for a state that is gone is dropped, and with it any approval reply it carried,
// which the server then counts as a refusal.
class AppState::Gate {
 public:
  explicit Gate(AppState* target) : target_(target) {}

  void post(std::function<void(AppState&)> fn) {
    std::lock_guard hold(lock_);
    if (!target_) return;
    AppState* target = target_;
    QMetaObject::invokeMethod(
        target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
  }

  void close() {
    std::lock_guard hold(lock_);
    target_ = nullptr;
  }

 private:
  std::mutex lock_;
  AppState* target_;
};

namespace {

const char* const kInstallURLKey = "installScriptURL";

// Forced through the server's check, so that the pages are answered from what the refreshes
// found.
void runCheck(asio::thread_pool& pool, ClaudeCheck check, std::function<void(ClaudeState)> done) {
  asio::co_spawn(
      pool,
      [check, done = std::move(done)]() mutable -> asio::awaitable<void> {
        ClaudeState state = co_await check.check(true);
        done(state);
      },
      ReportEscape{"Claude Code check"});
}

Alert confirmation(QString message, QString informative, QString first) {
  Alert a;
  a.message = std::move(message);
  a.informative = std::move(informative);
  a.first = std::move(first);
  a.second = QStringLiteral("Cancel");
  return a;
}

Alert startupOffer(QString message, QString informative, QString first) {
  Alert a = confirmation(std::move(message), std::move(informative), std::move(first));
  a.second = QStringLiteral("Later");
  return a;
}

}  // namespace

AppState::AppState(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), gate_(std::make_shared<Gate>(this)) {
  Services& s = services_;
  if (!s.server) throw std::invalid_argument("AppState needs a server");
  if (!s.port) s.port = &VantorelServer::configuredPort;
  if (!s.check) {
    s.check = [&pool = s.server->pool(),
               check = s.server->claudeCheck()](std::function<void(ClaudeState)> done) {
      runCheck(pool, check, std::move(done));
    };
  }
  if (!s.later)
    s.later = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      QTimer::singleShot(delay, this, std::move(fn));
    };
  if (!s.terminal) s.terminal = [](const std::string& script) { return Terminal::run(script); };
  if (!s.loginItemEnabled) s.loginItemEnabled = &LoginItem::enabled;
  if (!s.setLoginItemEnabled) s.setLoginItemEnabled = &LoginItem::setEnabled;
  if (!s.systemLog) s.systemLog = &SystemLog::write;
  if (!s.answerDelay) s.answerDelay = Approval::configuredAnswerDelay();
  if (!s.prompts) s.prompts = std::make_shared<DialogPrompts>(*s.answerDelay);
  questions_ = new QuestionScheduler(
      s.prompts, *s.answerDelay,
      [gate = gate_](std::uint64_t question) {
        gate->post([question](AppState& st) { st.questions_->withdraw(question); });
      },
      this);
  if (!s.storeWork)
    s.storeWork = [queue = asio::make_strand(s.server->pool())](std::function<void()> job) {
      asio::post(queue, std::move(job));
    };
  server_ = s.server;
  // Runs begin and end on the network thread and the pool; the menu learns of it on the main
  // thread, reading the lists there: notes from two threads may arrive in either order, and
  // the last to arrive must not bring back an older state.
  server_->activity().onChange = [gate = gate_] {
    gate->post([](AppState& st) {
      Activity& activity = st.server_->activity();
      st.setActivity(activity.active(), activity.recent());
    });
  };
}

AppState::~AppState() {
  gate_->close();
}

void AppState::start() {
  if (started_) return;
  started_ = true;

  std::shared_ptr<Gate> gate = gate_;
  server_->onStatus = [gate](const ServerStatus& status) {
    gate->post([status](AppState& s) { s.setServer(status); });
  };
  server_->approve = [gate](const std::string& appName, const std::string& origin,
                            ApprovalReply reply) {
    gate->post([appName, origin, reply](AppState& s) {
      s.askApproval(QString::fromStdString(appName), QString::fromStdString(origin), reply);
    });
  };
  server_->onPairingsChanged = [gate] { gate->post([](AppState& s) { s.reloadPairings(); }); };
  server_->start(services_.port());

  // QTimer also fires while a menu is open or a dialog runs its own event loop.
  timer_ = new QTimer(this);
  timer_->setInterval(kRefreshInterval);
  connect(timer_, &QTimer::timeout, this, &AppState::refresh);
  timer_->start();

  // Any menu of the application opening asks for fresh values.
  QCoreApplication::instance()->installEventFilter(this);

  refresh();
  QMetaObject::invokeMethod(this, &AppState::firstLaunchCheck, Qt::QueuedConnection);
}

bool AppState::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->inherits("QMenu"))
    QMetaObject::invokeMethod(this, &AppState::refresh, Qt::QueuedConnection);
  return false;
}

void AppState::restartServer() {
  server_->start(services_.port());
}

void AppState::refresh() {
  reloadPairings();
  setLoginItemField(services_.loginItemEnabled());
  checkThen({});
}

void AppState::reloadPairings() {
  services_.storeWork([gate = gate_, &store = services_.server->store()] {
    std::vector<PairingInfo> pairings = store.list();
    gate->post([pairings](AppState& s) { s.setPairings(pairings); });
  });
}

void AppState::checkThen(std::function<void()> then) {
  std::shared_ptr<Gate> gate = gate_;
  services_.check([gate, then = std::move(then)](ClaudeState state) {
    gate->post([state, then](AppState& s) {
      s.apply(state);
      if (then) then();
    });
  });
}

void AppState::apply(const ClaudeState& state) {
  setClaudeInstalled(state.installed);
  setLoggedIn(state.loggedIn);
  setClaudePath(state.path);
  setChecked(true);
}

void AppState::pollSoon() {
  for (int i = 1; i <= kPollCount; ++i) services_.later(i * kPollStep, [this] { refresh(); });
}

void AppState::firstLaunchCheck() {
  checkThen([this] {
    if (!snapshot_.claudeInstalled) {
      services_.prompts->offer(
          startupOffer(
              QStringLiteral("Claude Code isn't installed"),
              QStringLiteral("Vantorel uses Claude Code on this computer. Install it now?"),
              QStringLiteral("Install")),
          QStringLiteral("Claude Code isn't installed. To install it, run in a terminal: bash %1"),
          this, [this] { return installClaude(); });
    } else if (!snapshot_.loggedIn) {
      services_.prompts->offer(
          startupOffer(QStringLiteral("Not signed in to Claude"),
                       QStringLiteral("Sign in to Claude Code with your own Claude account to use "
                                      "Vantorel."),
                       QStringLiteral("Sign In")),
          QStringLiteral("Not signed in to Claude. To sign in, run in a terminal: bash %1"), this,
          [this] { return signIn(); });
    }
  });
}

std::string AppState::installScript(const std::string& url) {
  // Downloaded whole over HTTPS before anything runs, so that a cut connection never runs
  // half a script.
  return "echo 'Installing Claude Code...'\n"
         "if script=$(mktemp); then\n"
         "  if curl --proto '=https' --tlsv1.2 -fsSL " +
         shellQuote(url) +
         " -o \"$script\"; then bash \"$script\"; "
         "else echo 'The download failed, so nothing was run.'; fi\n"
         "  rm -f \"$script\"\n"
         "fi";
}

std::string AppState::signInScript(const std::string& claudePath) {
  return shellQuote(claudePath) + " auth login";
}

std::optional<std::string> AppState::installClaude() {
  std::string url = Preferences::text(kInstallURLKey).value_or("");
  if (url.empty()) url = kDefaultInstallScriptURL;
  Terminal::Launch launch = services_.terminal(installScript(url));
  if (!launch.opened)
    reportNoTerminal(QStringLiteral("To install Claude Code, run this command in a terminal:"),
                     launch.script);
  pollSoon();
  return launch.script;
}

std::optional<std::string> AppState::signIn() {
  if (!snapshot_.claudePath) return std::nullopt;
  Terminal::Launch launch = services_.terminal(signInScript(*snapshot_.claudePath));
  if (!launch.opened)
    reportNoTerminal(QStringLiteral("To sign in to Claude, run this command in a terminal:"),
                     launch.script);
  pollSoon();
  return launch.script;
}

void AppState::askApproval(const QString& appName, const QString& origin, ApprovalReply reply) {
  questions_->ask(appName, origin, std::move(reply));
}

void AppState::disconnect(const PairingInfo& pairing) {
  std::string origin = pairing.origin;
  services_.prompts->confirm(
      confirmation(QStringLiteral("Disconnect \u201C") +
                       shownText(QString::fromStdString(pairing.appName)) +
                       QStringLiteral("\u201D?"),
                   shownText(QString::fromStdString(pairing.origin)) +
                       QStringLiteral(" will need your approval again before it can use Claude."),
                   QStringLiteral("Disconnect")),
      this, [this, origin, name = pairing.appName] {
        services_.storeWork([gate = gate_, &store = services_.server->store(), origin, name] {
          // Already gone is fine: the list is reloaded anyway.
          Store::Removal removal = store.removePairing(origin);
          std::vector<PairingInfo> pairings = store.list();
          gate->post([removal, name, pairings](AppState& s) {
            if (removal.outcome == Store::Removal::failed)
              s.reportFailure(QStringLiteral("Couldn't disconnect \u201C") +
                                  Approval::displayName(QString::fromStdString(name)) +
                                  QStringLiteral("\u201D"),
                              removal.reason);
            s.setPairings(pairings);
          });
        });
      });
}

void AppState::disconnectAll() {
  services_.prompts->confirm(
      confirmation(QStringLiteral("Disconnect all sites?"),
                   QStringLiteral("Every connected site will need your approval again."),
                   QStringLiteral("Disconnect All")),
      this, [this] {
        services_.storeWork([gate = gate_, &store = services_.server->store()] {
          Store::Removal removal = store.removeAllPairings();
          std::vector<PairingInfo> pairings = store.list();
          gate->post([removal, pairings](AppState& s) {
            if (removal.outcome == Store::Removal::failed)
              s.reportFailure(QStringLiteral("Couldn't disconnect all sites"), removal.reason);
            s.setPairings(pairings);
          });
        });
      });
}

void AppState::reportFailure(const QString& message, const std::string& reason) {
  Alert a;
  a.icon = QMessageBox::Warning;
  a.message = message;
  a.informative = QString::fromStdString(reason);
  a.first = QStringLiteral("OK");
  services_.prompts->report(a, this);
}

void AppState::reportNoTerminal(const QString& purpose, const std::string& script) {
  Alert a;
  a.icon = QMessageBox::Information;
  a.message = QStringLiteral("No terminal program was found");
  a.informative =
      purpose + QStringLiteral("\n\nbash ") + QString::fromStdString(shellQuote(script));
  a.first = QStringLiteral("OK");
  a.selectable = true;
  services_.prompts->report(a, this);
}

void AppState::setLoginItem(bool on) {
  if (auto error = services_.setLoginItemEnabled(on))
    services_.systemLog("Open at Login failed: " + *error);
  setLoginItemField(services_.loginItemEnabled());
}

void AppState::setServer(const ServerStatus& v) {
  snapshot_.server = v;
  emit serverChanged();
}
void AppState::setClaudeInstalled(bool v) {
  snapshot_.claudeInstalled = v;
  emit claudeInstalledChanged();
}
void AppState::setLoggedIn(bool v) {
  snapshot_.loggedIn = v;
  emit loggedInChanged();
}
void AppState::setClaudePath(const std::optional<std::string>& v) {
  snapshot_.claudePath = v;
  emit claudePathChanged();
}
void AppState::setChecked(bool v) {
  snapshot_.checked = snapshot_.checked || v;  // never goes back to false
  emit checkedChanged();
}
void AppState::setPairings(std::vector<PairingInfo> v) {
  snapshot_.pairings = std::move(v);
  emit pairingsChanged();
}
void AppState::setActivity(std::vector<ActiveRun> active, std::vector<RunRecord> recent) {
  if (snapshot_.active == active && snapshot_.recent == recent) return;
  // A run that ended has been counted on file by now: the site rows show the new count.
  const bool ended = snapshot_.recent != recent;
  snapshot_.active = std::move(active);
  snapshot_.recent = std::move(recent);
  emit activityChanged();
  if (ended) reloadPairings();
}
void AppState::stopRuns() {
  server_->activity().stop();
}
void AppState::setLoginItemField(bool v) {
  snapshot_.loginItem = v;
  emit loginItemChanged();
}

}  // namespace vantorel
