#include "app/AppState.h"

#include "app/Approval.h"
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
#include <QPointer>

#include <cstdio>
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
void runCheck(asio::thread_pool& pool, ClaudeCheck check,
              std::function<void(ClaudeState)> done) {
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
    : QObject(parent), m_services(std::move(services)), m_gate(std::make_shared<Gate>(this)) {
  Services& s = m_services;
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
  m_answerDelay = *s.answerDelay;
  if (!s.storeWork)
    s.storeWork = [queue = asio::make_strand(s.server->pool())](std::function<void()> job) {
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
      s.askApproval(QString::fromStdString(appName), QString::fromStdString(origin), reply);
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

void AppState::askApproval(const QString& appName, const QString& origin, ApprovalReply reply) {
  if (reply.withdrawn()) return;  // the page left before the question reached us
  const std::uint64_t id = ++m_lastQuestion;
  std::shared_ptr<Gate> gate = m_gate;
  reply.onWithdrawn([gate, id] { gate->post([id](AppState& s) { s.withdrawQuestion(id); }); });
  m_questions.push_back({appName, origin, std::move(reply), id});
  askNextQuestion();
}

// Ends the open question once: when it is answered, or when its answer is dropped unanswered,
// so that a lost answer never holds back every later question.
class AppState::QuestionEnd {
 public:
  QuestionEnd(AppState* state, std::uint64_t id) : state_(state), id_(id) {}
  ~QuestionEnd() { (*this)(); }
  void operator()() {
    QPointer<AppState> state = std::exchange(state_, nullptr);
    if (state) state->questionEnded(id_);
  }

 private:
  QPointer<AppState> state_;
  std::uint64_t id_;
};

// A page that asks again the moment the question before it ends would otherwise have its own
// question open where the user's second click lands. The request waiting here keeps the
// server's single approval slot, so others are still told that one is waiting.
void AppState::askNextQuestion() {
  if (m_openQuestion || m_questionWaits) return;
  while (!m_questions.empty() && m_questions.front().reply.withdrawn()) m_questions.pop_front();
  if (m_questions.empty()) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextQuestionAt -
                                                           std::chrono::steady_clock::now());
  if (wait.count() > 0) {
    m_questionWaits = true;
    QTimer::singleShot(wait, Qt::PreciseTimer, this, [this] {
      m_questionWaits = false;
      askNextQuestion();
    });
    return;
  }
  Question question = std::move(m_questions.front());
  m_questions.pop_front();
  m_openQuestion = question.id;
  m_openContext = new QObject(this);
  auto end = std::make_shared<QuestionEnd>(this, question.id);
  m_services.prompts->askApproval(question.appName, question.origin, m_openContext,
                                  [end, reply = std::move(question.reply)](bool allowed) {
                                    (*end)();
                                    reply(allowed);
                                  });
}

void AppState::questionEnded(std::uint64_t id) {
  if (id != m_openQuestion) return;
  m_openQuestion = 0;
  // Later: this may run inside the question's own answer.
  std::exchange(m_openContext, nullptr)->deleteLater();
  m_nextQuestionAt = std::chrono::steady_clock::now() + m_answerDelay;
  // Not from inside the ending question's own handlers.
  QMetaObject::invokeMethod(this, &AppState::askNextQuestion, Qt::QueuedConnection);
}

void AppState::withdrawQuestion(std::uint64_t id) {
  if (id == m_openQuestion) {
    questionEnded(id);  // deleting its context closes the dialog or ends it on the terminal
    return;
  }
  std::erase_if(m_questions, [id](const Question& q) { return q.id == id; });
}

void AppState::disconnect(const PairingInfo& pairing) {
  std::string origin = pairing.origin;
  m_services.prompts->confirm(
      confirmation(QStringLiteral("Disconnect \u201C") +
                       shownText(QString::fromStdString(pairing.appName)) +
                       QStringLiteral("\u201D?"),
                   shownText(QString::fromStdString(pairing.origin)) +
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
