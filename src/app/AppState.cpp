#include "app/AppState.h"

#include "app/Approval.h"
#include "app/Terminal.h"
#include "http/Runtime.h"
#include "platform/LoginItem.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "store/Store.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <mutex>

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

void runCheck(std::function<void(ClaudeState)> done) {
  asio::co_spawn(
      workerPool(),
      [done = std::move(done)]() -> asio::awaitable<void> {
        ClaudeState state = co_await ClaudeCheck::shared().check(true);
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
    : QObject(parent), m_services(std::move(services)), m_gate(std::make_shared<Gate>(this)) {
  Services& s = m_services;
  if (!s.server) s.server = VantorelServer::create();
  if (!s.port) s.port = &VantorelServer::configuredPort;
  if (!s.check) s.check = runCheck;
  if (!s.later)
    s.later = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      QTimer::singleShot(delay, this, std::move(fn));
    };
  if (!s.terminal) s.terminal = [](const std::string& script) { return Terminal::run(script); };
  if (!s.loginItemEnabled) s.loginItemEnabled = &LoginItem::enabled;
  if (!s.setLoginItemEnabled) s.setLoginItemEnabled = &LoginItem::setEnabled;
  if (!s.systemLog) s.systemLog = &SystemLog::write;
  if (!s.prompts) s.prompts = std::make_shared<DialogPrompts>();
  if (!s.storeWork)
    s.storeWork = [queue = asio::make_strand(workerPool())](std::function<void()> job) {
      asio::post(queue, std::move(job));
    };
  m_server = s.server;
}

AppState::~AppState() {
  m_gate->close();
}

AppState& AppState::shared(Services services) {
  // Never destroyed: the process ends without tearing anything down.
  static AppState* instance = new AppState(std::move(services));
  return *instance;
}

void AppState::start() {
  if (m_started) return;
  m_started = true;

  std::shared_ptr<Gate> gate = m_gate;
  m_server->onStatus = [gate](const ServerStatus& status) {
    std::string line = "Server status: " + status.describe() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    gate->post([status](AppState& s) { s.setServer(status); });
  };
  m_server->approve = [gate](const std::string& appName, const std::string& origin,
                             ApprovalReply reply) {
    gate->post([appName, origin, reply](AppState& s) {
      s.askApproval(QString::fromStdString(appName), QString::fromStdString(origin),
                    [reply](bool allowed) { reply(allowed); });
    });
  };
  m_server->onPairingsChanged = [gate] { gate->post([](AppState& s) { s.reloadPairings(); }); };
  m_server->start(m_services.port());

  // QTimer also fires while a menu is open or a dialog runs its own event loop.
  m_timer = new QTimer(this);
  m_timer->setInterval(kRefreshInterval);
  connect(m_timer, &QTimer::timeout, this, &AppState::refresh);
  m_timer->start();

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
  m_server->start(m_services.port());
}

void AppState::refresh() {
  reloadPairings();
  setLoginItemField(m_services.loginItemEnabled());
  checkThen({});
}

void AppState::reloadPairings() {
  m_services.storeWork([gate = m_gate] {
    std::vector<PairingInfo> pairings = Store::list();
    gate->post([pairings](AppState& s) { s.setPairings(pairings); });
  });
}

void AppState::checkThen(std::function<void()> then) {
  std::shared_ptr<Gate> gate = m_gate;
  m_services.check([gate, then = std::move(then)](ClaudeState state) {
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
  for (int i = 1; i <= kPollCount; ++i) m_services.later(i * kPollStep, [this] { refresh(); });
}

void AppState::firstLaunchCheck() {
  checkThen([this] {
    if (!m_s.claudeInstalled) {
      m_services.prompts->offer(
          startupOffer(
              QStringLiteral("Claude Code isn't installed"),
              QStringLiteral("Vantorel uses Claude Code on this computer. Install it now?"),
              QStringLiteral("Install")),
          QStringLiteral("Claude Code isn't installed. To install it, run in a terminal: bash %1"),
          this, [this] { return installClaude(); });
    } else if (!m_s.loggedIn) {
      m_services.prompts->offer(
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
  std::string script = m_services.terminal(installScript(url));
  pollSoon();
  return script;
}

std::optional<std::string> AppState::signIn() {
  if (!m_s.claudePath) return std::nullopt;
  std::string script = m_services.terminal(signInScript(*m_s.claudePath));
  pollSoon();
  return script;
}

void AppState::askApproval(const QString& appName, const QString& origin,
                           std::function<void(bool)> answer) {
  m_services.prompts->askApproval(appName, origin, this, std::move(answer));
}

void AppState::disconnect(const PairingInfo& pairing) {
  std::string origin = pairing.origin;
  m_services.prompts->confirm(
      confirmation(QStringLiteral("Disconnect \u201C") + QString::fromStdString(pairing.appName) +
                       QStringLiteral("\u201D?"),
                   QString::fromStdString(pairing.origin) +
                       QStringLiteral(" will need your approval again before it can use Claude."),
                   QStringLiteral("Disconnect")),
      this, [this, origin, name = pairing.appName] {
        m_services.storeWork([gate = m_gate, origin, name] {
          // Already gone is fine: the list is reloaded anyway.
          Store::Removal removal = Store::removePairing(origin);
          std::vector<PairingInfo> pairings = Store::list();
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
  m_services.prompts->confirm(
      confirmation(QStringLiteral("Disconnect all sites?"),
                   QStringLiteral("Every connected site will need your approval again."),
                   QStringLiteral("Disconnect All")),
      this, [this] {
        m_services.storeWork([gate = m_gate] {
          Store::Removal removal = Store::removeAllPairings();
          std::vector<PairingInfo> pairings = Store::list();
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
  m_services.prompts->report(a, this);
}

void AppState::setLoginItem(bool on) {
  if (auto error = m_services.setLoginItemEnabled(on))
    m_services.systemLog("Open at Login failed: " + *error);
  setLoginItemField(m_services.loginItemEnabled());
}

void AppState::setServer(const ServerStatus& v) {
  m_s.server = v;
  emit serverChanged();
}
void AppState::setClaudeInstalled(bool v) {
  m_s.claudeInstalled = v;
  emit claudeInstalledChanged();
}
void AppState::setLoggedIn(bool v) {
  m_s.loggedIn = v;
  emit loggedInChanged();
}
void AppState::setClaudePath(const std::optional<std::string>& v) {
  m_s.claudePath = v;
  emit claudePathChanged();
}
void AppState::setChecked(bool v) {
  m_s.checked = m_s.checked || v;  // never goes back to false
  emit checkedChanged();
}
void AppState::setPairings(std::vector<PairingInfo> v) {
  m_s.pairings = std::move(v);
  emit pairingsChanged();
}
void AppState::setLoginItemField(bool v) {
  m_s.loginItem = v;
  emit loginItemChanged();
}

}  // namespace vantorel
