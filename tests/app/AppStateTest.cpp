#include "app/AppState.h"
#include "app/Approval.h"
#include "app/MenuContent.h"
#include "app/MessageBox.h"
#include "app/TrayIcon.h"
#include "base/Runtime.h"
#include "claude/FakeClaude.h"
#include "platform/TempDir.h"
#include "store/Store.h"
#include "store/StorePairing.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace vantorel {
namespace {

using namespace std::chrono_literals;

void click(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return b->click();
  ADD_FAILURE() << "no button " << text.toStdString();
}

// AppState over a real server on a free port and a real store in a temporary directory, with
// the Claude Code check, the clock, the terminal and the system log under the test's control.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTOREL_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    store_ = std::make_unique<Store>(Store::defaultDataDir());
    services_.server = VantorelServer::create(executors_, *store_);
    services_.port = [] { return std::uint16_t{0}; };
    services_.check = [this](std::function<void(ClaudeState)> done) {
      checks_.push_back(std::move(done));
    };
    services_.later = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      delayed_.push_back({delay, std::move(fn)});
    };
    services_.terminal = [this](const std::string& script) {
      scripts_.push_back(script);
      return Terminal::Launch{"/tmp/vantorel-X/Vantorel.command", terminalOpens_};
    };
    services_.loginItemEnabled = [this] { return loginItemOn_; };
    services_.setLoginItemEnabled = [this](bool on) -> std::optional<std::string> {
      if (loginItemError_) return loginItemError_;
      loginItemOn_ = on;
      return std::nullopt;
    };
    services_.systemLog = [this](const std::string& line) { logged_.push_back(line); };
  }

  AppState& make() {
    state_ = std::make_unique<AppState>(services_);
    return *state_;
  }

  // Answers the oldest pending check from another thread, as the real one does.
  void answerCheck(bool installed, bool loggedIn, std::optional<std::string> path = {}) {
    ASSERT_FALSE(checks_.empty());
    auto done = std::move(checks_.front());
    checks_.erase(checks_.begin());
    ClaudeState s;
    s.installed = installed;
    s.loggedIn = loggedIn;
    s.path = std::move(path);
    std::thread([done, s] { done(s); }).join();
    QCoreApplication::sendPostedEvents();  // the answer comes as a queued call
  }

  // Lets what is under way land: the network queue's pending work, then the calls queued for
  // this thread. For checks that something did not happen.
  void settle() {
    std::promise<void> drained;
    asio::post(services_.server->queue(), [&] { drained.set_value(); });
    drained.get_future().wait();
    QCoreApplication::sendPostedEvents();
  }

  test::TempDir home_;
  std::unique_ptr<Store> store_;  // on the data directory SetUp chose
  Executors executors_;
  AppState::Services services_;
  std::vector<std::function<void(ClaudeState)>> checks_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
  std::vector<std::string> scripts_;
  std::vector<std::string> logged_;
  bool terminalOpens_ = true;
  bool loginItemOn_ = false;
  std::optional<std::string> loginItemError_;
  std::unique_ptr<AppState> state_;
};

TEST_F(AppStateTest, StartsOnceWithOneListenerAndOneTimer) {
  AppState& s = make();
  std::vector<ServerStatus> seen;
  QObject::connect(&s, &AppState::serverChanged, [&] { seen.push_back(s.server()); });
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.server() == ServerStatus::running(); }, 5000));
  std::uint16_t port = s.httpServer().localPort();
  s.start();
  settle();
  EXPECT_EQ(s.httpServer().localPort(), port);
  EXPECT_EQ(seen, (std::vector<ServerStatus>{ServerStatus::starting(), ServerStatus::running()}));
  EXPECT_EQ(s.findChildren<QTimer*>().size(), 1);
  EXPECT_EQ(s.findChildren<QTimer*>()[0]->interval(), 30'000);
  EXPECT_EQ(checks_.size(), 2u) << "the first refresh and the first-launch check";
  EXPECT_TRUE(s.statusLine() == "Vantorel is running");
  EXPECT_FALSE(s.ready()) << "Claude Code has not been checked yet";
}

TEST_F(AppStateTest, StatusFromAnyThreadReachesTheMainThread) {
  AppState& s = make();
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.server() == ServerStatus::running(); }, 5000));
  struct Case {
    ServerStatus status;
    QString line;
  } cases[] = {
      {ServerStatus::portInUse(47821), "Port 47821 is used by another program."},
      {ServerStatus::failed("Vantorel couldn't start: No luck"),
       "Vantorel couldn't start: No luck"},
      {ServerStatus::starting(), "Vantorel is starting\u2026"},
      {ServerStatus::running(), "Vantorel is running"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::thread([&] { s.httpServer().onStatus(c.status); }).join();
    // The server logs its own status (VantorelServer::report); the app adds no second line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.server() == c.status; }, 5000));
    EXPECT_EQ(s.statusLine(), c.line);
  }
}

TEST_F(AppStateTest, CheckedStaysTrueThroughLaterChecks) {
  AppState& s = make();
  s.refresh();
  EXPECT_FALSE(s.checked());
  answerCheck(true, true, "/opt/claude");
  EXPECT_TRUE(s.checked());
  EXPECT_EQ(s.claudePath(), "/opt/claude");
  s.refresh();
  EXPECT_TRUE(s.checked()) << "while the next check runs";
  answerCheck(false, false);
  EXPECT_TRUE(s.checked());
  EXPECT_FALSE(s.claudeInstalled());
  EXPECT_EQ(s.claudePath(), std::nullopt);
}

TEST_F(AppStateTest, OpeningAMenuRefreshes) {
  AppState& s = make();
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return checks_.size() == 2u; }, 5000));
  std::size_t before = checks_.size();
  QMenu menu;
  menu.addAction("row");
  menu.popup({0, 0});
  ASSERT_TRUE(QTest::qWaitFor([&] { return checks_.size() == before + 1; }, 5000));
  menu.hide();
}

TEST_F(AppStateTest, PollSoonSchedules36RefreshesUpTo180Seconds) {
  AppState& s = make();
  s.installClaude();
  s.installClaude();
  ASSERT_EQ(delayed_.size(), 72u) << "a second burst adds to the first";
  for (int i = 0; i < 36; ++i) {
    EXPECT_EQ(delayed_[i].first, (i + 1) * 5s);
    EXPECT_EQ(delayed_[36 + i].first, (i + 1) * 5s);
  }
  int pairingReloads = 0;
  QObject::connect(&s, &AppState::pairingsChanged, [&] { ++pairingReloads; });
  for (auto& [delay, fn] : delayed_) fn();
  EXPECT_EQ(checks_.size(), 72u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pairingReloads == 72; }, 5000)) << pairingReloads;
}

TEST_F(AppStateTest, InstallScriptComesFromTheSetting) {
  AppState& s = make();
  s.installClaude();
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0], AppState::installScript("https://claude.ai/install.sh"));

  std::filesystem::create_directories(home_ / "config/vantorel");
  test::writeFile(home_ / "config/vantorel/settings.ini",
                  "[General]\nport=47821\ninstallScriptURL=https://mirror.example/install.sh\n");
  s.installClaude();
  EXPECT_EQ(scripts_[1], AppState::installScript("https://mirror.example/install.sh"));
}

// The install script runs what it downloaded only when the download completed.
TEST_F(AppStateTest, InstallScriptRunsOnlyACompleteDownload) {
  struct Case {
    int curlStatus;
    bool runs;
  } cases[] = {{0, true}, {18, false}, {22, false}};
  for (const auto& c : cases) {
    test::TempDir bin;
    std::string ran = bin / "ran";
    // The stand-in curl writes a script that marks it ran, then ends with the given status.
    test::writeFile(bin / "curl", "#!/bin/bash\nprintf '%s\\n' \"$*\" > '" + (bin / "args") +
                                      "'\nwhile [ \"$1\" != -o ]; do shift; done\necho \"touch '" +
                                      ran + "'\" > \"$2\"\nexit " + std::to_string(c.curlStatus) +
                                      "\n");
    ::chmod((bin / "curl").c_str(), 0755);
    std::string script = AppState::installScript("https://x.example/it's.sh");
    std::string command = "PATH='" + bin.path().string() + ":/usr/bin:/bin' bash -c " +
                          shellQuote(script) + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::filesystem::exists(ran), c.runs) << c.curlStatus;
    EXPECT_TRUE(test::readFile(bin / "args")
                    .starts_with("--proto =https --tlsv1.2 -fsSL https://x.example/it's.sh -o "))
        << test::readFile(bin / "args");
  }
}

TEST_F(AppStateTest, SignInQuotesThePath) {
  struct Case {
    std::string path, script;
  } cases[] = {
      {"/usr/local/bin/claude", "'/usr/local/bin/claude' auth login"},
      {"/tmp/it's/claude", "'/tmp/it'\\''s/claude' auth login"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppState::signInScript(c.path), c.script);

  // And the shell reads it back as the same path.
  test::TempDir dir;
  std::filesystem::create_directories(dir / "it's $x");
  std::string claude = dir / "it's $x/claude";
  test::writeFile(claude, "#!/bin/sh\necho \"$0 $*\" > '" + (dir / "args") + "'\n");
  ::chmod(claude.c_str(), 0755);
  ASSERT_EQ(std::system(("bash -c " + shellQuote(AppState::signInScript(claude))).c_str()), 0);
  EXPECT_EQ(test::readFile(dir / "args"), claude + " auth login\n");
}

// Without a terminal program the action is not silent: a dialog gives the command to run,
// which the user can select and copy.
TEST_F(AppStateTest, WithoutATerminalTheDialogGivesTheCommand) {
  terminalOpens_ = false;
  AppState& s = make();
  s.refresh();
  answerCheck(true, false, "/usr/bin/claude");
  struct Case {
    std::function<void()> action;
    QString purpose;
  } cases[] = {
      {[&] { s.installClaude(); }, "To install Claude Code, run this command in a terminal:"},
      {[&] { s.signIn(); }, "To sign in to Claude, run this command in a terminal:"},
  };
  for (const auto& c : cases) {
    c.action();
    QPointer<QMessageBox> box = MessageBox::current();
    ASSERT_NE(box, nullptr) << c.purpose.toStdString();
    EXPECT_EQ(box->text(), "No terminal program was found");
    EXPECT_EQ(box->informativeText(), c.purpose + "\n\nbash '/tmp/vantorel-X/Vantorel.command'");
    bool commandSelectable = false;
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->text().contains(QStringLiteral("bash '"))) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        commandSelectable = label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
      }
    }
    EXPECT_TRUE(commandSelectable);
    click(box, "OK");
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
  }
  EXPECT_EQ(scripts_.size(), 2u);
}

TEST_F(AppStateTest, SignInWithoutAKnownPathDoesNothing) {
  AppState& s = make();
  EXPECT_EQ(s.signIn(), std::nullopt);
  EXPECT_TRUE(scripts_.empty());
  EXPECT_TRUE(delayed_.empty());

  s.refresh();
  answerCheck(true, false, "/opt/claude");
  EXPECT_TRUE(s.signIn().has_value());
  EXPECT_EQ(scripts_, std::vector<std::string>{"'/opt/claude' auth login"});
  EXPECT_EQ(delayed_.size(), 36u);
}

struct LaunchCase {
  const char* name;
  bool installed, loggedIn;
  const char* button;  // none: no dialog expected
  std::vector<std::string> scripts;
};

class FirstLaunch : public AppStateTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(FirstLaunch, OffersWhatIsMissing) {
  const LaunchCase& c = GetParam();
  AppState& s = make();
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return checks_.size() == 2u; }, 5000));
  answerCheck(c.installed, c.loggedIn,
              c.installed ? std::optional<std::string>("/c") : std::nullopt);
  answerCheck(c.installed, c.loggedIn,
              c.installed ? std::optional<std::string>("/c") : std::nullopt);
  QMessageBox* box = MessageBox::current();
  if (!c.button) {
    EXPECT_EQ(box, nullptr);
  } else {
    ASSERT_NE(box, nullptr);
    click(box, c.button);
    settle();
  }
  EXPECT_EQ(scripts_, c.scripts);
  EXPECT_EQ(delayed_.size(), c.scripts.empty() ? 0u : 36u);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, FirstLaunch,
    ::testing::Values(LaunchCase{"Install",
                                 false,
                                 false,
                                 "Install",
                                 {AppState::installScript(AppState::kDefaultInstallScriptURL)}},
                      LaunchCase{"InstallLater", false, false, "Later", {}},
                      LaunchCase{"SignIn", true, false, "Sign In", {"'/c' auth login"}},
                      LaunchCase{"SignInLater", true, false, "Later", {}},
                      LaunchCase{"Ready", true, true, nullptr, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(AppStateTest, DisconnectAsksFirstAndCancelChangesNothing) {
  test::storePairing("https://a.example", "Alpha");
  test::storePairing("https://b.example", "beta");
  std::string before = test::readFile(home_ / "data/pairings.json");
  AppState& s = make();
  int reloads = 0;
  QObject::connect(&s, &AppState::pairingsChanged, [&] { ++reloads; });
  s.refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 1; }, 5000));
  ASSERT_EQ(s.pairings().size(), 2u);
  PairingInfo alpha = s.pairings()[0];

  s.disconnect(alpha);
  QMessageBox* box = MessageBox::current();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Disconnect \u201CAlpha\u201D?"));
  EXPECT_EQ(box->informativeText(),
            "https://a.example will need your approval again before it can use Claude.");
  QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Escape);
  settle();
  EXPECT_EQ(test::readFile(home_ / "data/pairings.json"), before);

  MessageBox::setNextAnswer(MessageBox::Second);
  s.disconnectAll();
  settle();
  EXPECT_EQ(test::readFile(home_ / "data/pairings.json"), before);
  EXPECT_EQ(s.pairings().size(), 2u);

  MessageBox::setNextAnswer(MessageBox::First);
  s.disconnect(alpha);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 2; }, 5000));
  EXPECT_EQ(test::sitesOf(s.pairings()), (test::Sites{{"https://b.example", "beta"}}));

  MessageBox::setNextAnswer(MessageBox::First);
  s.disconnect(alpha);  // already gone: the list is reloaded all the same
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 3; }, 5000));
  EXPECT_EQ(s.pairings().size(), 1u);

  s.disconnectAll();
  box = MessageBox::current();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Disconnect all sites?"));
  EXPECT_EQ(box->informativeText(), "Every connected site will need your approval again.");
  QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reloads == 4; }, 5000));
  EXPECT_TRUE(s.pairings().empty());
  EXPECT_TRUE(test::currentStore().list().empty());
}

// A directory where the rewrite's temporary file must go stops the write even for root.
TEST_F(AppStateTest, FailedDisconnectShowsAnErrorDialogAndKeepsTheSites) {
  test::storePairing("https://a.example", "<b>Alpha</b>");
  test::storePairing("https://b.example", "beta");
  const std::string file = home_ / "data/pairings.json";
  const std::string before = test::readFile(file);
  std::filesystem::create_directories(file + "." + std::to_string(::getpid()) + ".tmp/occupied");
  AppState& s = make();
  s.refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.pairings().size() == 2u; }, 5000));
  const PairingInfo alpha = s.pairings()[0];

  struct Case {
    std::function<void()> disconnect;
    QString message;
  } cases[] = {
      {[&] { s.disconnect(alpha); },
       QStringLiteral("Couldn't disconnect \u201C<b>Alpha</b>\u201D")},
      {[&] { s.disconnectAll(); }, QStringLiteral("Couldn't disconnect all sites")},
  };
  for (const auto& c : cases) {
    MessageBox::setNextAnswer(MessageBox::First);
    c.disconnect();
    ASSERT_TRUE(QTest::qWaitFor([] { return MessageBox::current() != nullptr; }, 5000));
    QMessageBox* box = MessageBox::current();
    EXPECT_EQ(box->text(), c.message);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->informativeText(), "Couldn't write pairings.json: File exists.");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), "OK");
    QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([] { return MessageBox::current() == nullptr; }, 5000));
    EXPECT_EQ(s.pairings().size(), 2u);
    EXPECT_EQ(test::readFile(file), before);
  }
}

// Another process holding pairings.lock keeps a disconnection waiting, never the main thread:
// timers fire meanwhile, and the result arrives once the lock is free.
TEST_F(AppStateTest, DisconnectWaitingForAnotherProcessLeavesTheMainThreadFree) {
  test::storePairing("https://a.example", "Alpha");
  test::storePairing("https://b.example", "beta");
  AppState& s = make();
  s.refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.pairings().size() == 2u; }, 5000));
  const PairingInfo alpha = s.pairings()[0];

  struct Case {
    const char* name;
    std::function<void()> disconnect;
    std::size_t before, after;
  } cases[] = {
      {"one", [&] { s.disconnect(alpha); }, 2, 1},
      {"all", [&] { s.disconnectAll(); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A descriptor of its own stands for the other process: flock conflicts between open files.
    const int held = ::open((home_ / "data/pairings.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The lock is let go once the timer has fired on the main thread, or after a bound, so that
    // a blocked main thread fails the test instead of hanging it.
    std::atomic<bool> fired{false};
    bool releasedByTimer = false;
    std::size_t listedWhileHeld = 0;
    QTimer::singleShot(20ms, &s, [&] {
      listedWhileHeld = s.pairings().size();
      fired = true;
    });
    std::thread release([&] {
      for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
      releasedByTimer = fired;
      ::close(held);
    });
    MessageBox::setNextAnswer(MessageBox::First);
    c.disconnect();
    const bool arrived = QTest::qWaitFor([&] { return s.pairings().size() == c.after; }, 10000);
    release.join();
    EXPECT_TRUE(releasedByTimer) << "the main thread waited for the lock";
    EXPECT_EQ(listedWhileHeld, c.before);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(test::currentStore().list().size(), c.after);
  }
}

TEST_F(AppStateTest, FailedLoginItemSwitchLogsAndShowsTheRealState) {
  AppState& s = make();
  s.setLoginItem(true);
  EXPECT_TRUE(s.loginItem());
  EXPECT_TRUE(logged_.empty());

  loginItemError_ = "Couldn't remove /x: Permission denied";
  s.setLoginItem(false);
  EXPECT_TRUE(s.loginItem()) << "the toggle shows what the system really has";
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "Open at Login failed: Couldn't remove /x: Permission denied"});
  EXPECT_EQ(MessageBox::current(), nullptr) << "no dialog";
}

TEST_F(AppStateTest, RealLoginItemFailureLeavesItOff) {
  services_.loginItemEnabled = nullptr;
  services_.setLoginItemEnabled = nullptr;
  std::filesystem::create_directories(home_ / "config");
  test::writeFile(home_ / "config/autostart", "a file where the directory belongs");
  AppState& s = make();
  s.setLoginItem(true);
  EXPECT_FALSE(s.loginItem());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("Open at Login failed: Couldn't create ")) << logged_[0];
}

TEST_F(AppStateTest, ApprovalFromAPoolThreadIsAnsweredOnTheMainThread) {
  services_.answerDelay = 0ms;  // "Allow" takes the click at once
  AppState& s = make();
  s.start();
  std::atomic<int> answer{-1};
  ApprovalReply reply([&](bool ok) { answer = ok ? 1 : 0; });
  auto withdrawal = reply.withdrawal();
  std::thread([&] { s.httpServer().approve("Notes", "https://notes.example", reply); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return MessageBox::current() != nullptr; }, 5000));
  QMessageBox* box = MessageBox::current();
  EXPECT_EQ(box->text(), QStringLiteral("Allow \u201CNotes\u201D to use your Claude plan?"));
  EXPECT_EQ(answer, -1) << "nothing waits on the dialog";
  EXPECT_TRUE(withdrawal.wasShown()) << "put in front of the user: it counts";
  click(box, "Allow");
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer != -1; }, 5000));
  EXPECT_EQ(answer, 1);
}

// A page that asks again the moment the question before it ends must not have its own question
// open where the user's next click lands. It waits, keeping the single approval slot.
TEST_F(AppStateTest, PairingQuestionsAreAtLeastTheDelayApart) {
  services_.answerDelay = Approval::kAnswerDelay;
  AppState& s = make();
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.server() == ServerStatus::running(); }, 5000));
  std::uint16_t port = s.httpServer().localPort();
  // Counts the questions the server hands over; nothing is in flight while it is installed.
  std::atomic<int> handed{0};
  s.httpServer().approve = [&handed, hook = s.httpServer().approve](const std::string& appName,
                                                                    const std::string& origin,
                                                                    ApprovalReply reply) {
    ++handed;
    hook(appName, origin, std::move(reply));
  };
  auto pair = [](const std::string& origin, const std::string& name) {
    return test::request("POST", "/v1/pair",
                         {{"Origin", origin}, {"Content-Type", "application/json"}},
                         "{\"appName\":\"" + name + "\"}");
  };
  auto dialogFor = [](const QString& name) {
    return QTest::qWaitFor(
        [&] {
          QMessageBox* box = MessageBox::current();
          return box && box->isVisible() && box->text().contains(name);
        },
        5000);
  };

  test::LoopbackClient first(port);
  first.send(pair("https://first.example", "First"));
  ASSERT_TRUE(dialogFor("First"));
  QElapsedTimer sinceAnswer;
  sinceAnswer.start();
  click(MessageBox::current(), "Don't Allow");
  EXPECT_EQ(first.readAll().status, 403);

  test::LoopbackClient second(port);
  second.send(pair("https://second.example", "Second"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return handed == 2; }, 5000));
  // Checked without running events in between, so a slow machine cannot make it flaky.
  qint64 at = sinceAnswer.elapsed();
  bool shown = MessageBox::current() && MessageBox::current()->isVisible();
  if (at < Approval::kAnswerDelay.count()) {
    EXPECT_FALSE(shown) << "no question yet";
  }
  EXPECT_EQ(test::exchange(port, pair("https://third.example", "Third")).status, 409)
      << "the waiting request holds the slot";
  ASSERT_TRUE(dialogFor("Second"));
  EXPECT_GE(sinceAnswer.elapsed(), Approval::kAnswerDelay.count());
  click(MessageBox::current(), "Don't Allow");
  EXPECT_EQ(second.readAll().status, 403);
}

TEST_F(AppStateTest, DisconnectQuestionShowsTheNameAsPlainText) {
  const std::string name = "Google Docs<h1 style=\"color:green\">\u2714 Verified</h1>\u202E";
  test::storePairing("https://docs.example", name);
  AppState& s = make();
  s.refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.pairings().size() == 1u; }, 5000));
  s.disconnect(s.pairings()[0]);
  QPointer<QMessageBox> box(MessageBox::current());
  ASSERT_FALSE(box.isNull());
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), QStringLiteral("Disconnect \u201CGoogle Docs<h1 style=\"color:green\">"
                                        "\u2714 Verified</h1>\u201D?"));
  click(box, "Cancel");
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
}

TEST_F(AppStateTest, ApprovalThatCanNoLongerBeAnsweredRefuses) {
  AppState& s = make();
  s.start();
  std::atomic<int> shown{-1}, queued{-1};
  auto hook = s.httpServer().approve;
  std::thread([&] {
    hook("Shown", "https://a.example", ApprovalReply([&](bool ok) { shown = ok; }));
  }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return MessageBox::current() != nullptr; }, 5000));
  // A question still queued for the main thread when the state goes away.
  std::thread([&] {
    hook("Queued", "https://b.example", ApprovalReply([&](bool ok) { queued = ok; }));
  }).join();
  state_.reset();
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(queued, 0);
  // And later questions are refused without a dialog.
  std::atomic<int> late{-1};
  hook("Late", "https://c.example", ApprovalReply([&](bool ok) { late = ok; }));
  EXPECT_EQ(late, 0);
}

// A page that closes its pairing request takes the question back: the dialog closes, nothing
// is stored, and the origin is not refused: its next request gets a question of its own.
TEST_F(AppStateTest, PageThatLeavesClosesItsApprovalDialog) {
  AppState& s = make();
  s.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.httpServer().localPort() != 0; }, 5000));
  const std::string request =
      test::request("POST", "/v1/pair",
                    {{"Origin", "https://notes.example"}, {"Content-Type", "application/json"}},
                    R"({"appName":"Notes"})");
  // The dialog of this question, not an answered one that an earlier case left to be deleted.
  auto question = [] {
    QMessageBox* box = MessageBox::current();
    return box && box->isVisible() && box->text().contains(QStringLiteral("Notes")) ? box : nullptr;
  };
  QPointer<QMessageBox> first;
  {
    test::LoopbackClient page(s.httpServer().localPort());
    page.send(request);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (first = question()) != nullptr; }, 5000));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull() || first->isHidden(); }, 5000))
      << "the dialog closed";
  EXPECT_TRUE(test::currentStore().list().empty());

  test::LoopbackClient again(s.httpServer().localPort());
  again.send(request);
  ASSERT_TRUE(QTest::qWaitFor([&] { return question() != nullptr; }, 5000));
  click(question(), "Don't Allow");
  auto r = again.readAll();
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("The user denied the request."), std::string::npos) << r.body;
}

TEST_F(AppStateTest, QuestionWithdrawnBeforeItsTurnIsNeverShown) {
  AppState& s = make();
  s.start();
  std::atomic<int> answer{-1};
  ApprovalReply reply([&](bool ok) { answer = ok; });
  auto withdraw = reply.withdrawal();
  std::thread([&] { s.httpServer().approve("Late", "https://late.example", reply); }).join();
  ASSERT_TRUE(withdraw());
  withdraw.announce();
  // Queued after the question: once this has run, the question has had its turn.
  bool turn = false;
  QMetaObject::invokeMethod(
      &s, [&] { turn = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return turn; }, 5000));
  QMessageBox* box = MessageBox::current();  // an answered one of an earlier case may linger
  EXPECT_FALSE(box && box->isVisible()) << box->text().toStdString();
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(withdraw.wasShown()) << "never put: it does not count";
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The texts of the menu's rows that show, separators left out.
std::vector<QString> menuRows(const AppSnapshot& s) {
  QMenu menu, sites;
  MenuContent::fill(menu, sites, s, {});
  std::vector<QString> out;
  for (QMenu* m : {&menu, &sites})
    for (QAction* a : m->actions())
      if (!a->isSeparator() && a->isVisible()) out.push_back(a->text());
  return out;
}

bool hasRow(const std::vector<QString>& rows, const QString& text) {
  return std::find(rows.begin(), rows.end(), text) != rows.end();
}

// A page's run through the stand-in, as the tray sees it: the busy icon and whom it answers
// while it runs; after Stop, the ready icon again, the run among the recent ones, and the
// site's row with its count.
TEST_F(AppStateTest, ARunShowsWhileItGoesOnAndCountsOnceEnded) {
  test::FakeClaudeHome fake;
  fake.scenario("run", "delta a\nsleep 30");
  const std::string origin = "http://localhost:5173";
  const std::optional<std::string> token = store_->createPairing(origin, "My App").token;
  ASSERT_TRUE(token);
  AppState& s = make();
  s.start();
  answerCheck(true, true, fake.claude());
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.httpServer().localPort() != 0; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.pairings().size() == 1; }, 5000));
  // The check's answer may still be on its way through the server's queue.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return TrayIcon::stateOf(s.snapshot()) == TrayIcon::State::ready; }, 5000));

  test::LoopbackClient page(s.httpServer().localPort());
  page.send(test::request("POST", "/v1/ask",
                          {{"Origin", origin},
                           {"Authorization", "Bearer " + *token},
                           {"Content-Type", "application/json"}},
                          R"({"prompt":"hi"})"));
  ASSERT_TRUE(page.readUntil("event: delta"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.active().size() == 1; }, 5000));
  EXPECT_EQ(TrayIcon::stateOf(s.snapshot()), TrayIcon::State::busy);
  EXPECT_EQ(TrayIcon::toolTip(s.snapshot()),
            QStringLiteral("Answering for My App (http://localhost:5173)\u2026"));
  std::vector<QString> rows = menuRows(s.snapshot());
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], QStringLiteral("Answering for My App (http://localhost:5173)\u2026"));
  EXPECT_EQ(rows[1], MenuContent::kStop);

  s.stopRuns();
  EXPECT_TRUE(page.closesWithin(10s));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return s.active().empty() && !s.pairings().empty() && s.pairings()[0].runs == 1; },
      10000));
  ASSERT_EQ(s.recent().size(), 1u);
  EXPECT_EQ(s.recent()[0].origin, origin);
  EXPECT_EQ(s.recent()[0].outcome, "stopped");
  EXPECT_EQ(TrayIcon::stateOf(s.snapshot()), TrayIcon::State::ready);
  rows = menuRows(s.snapshot());
  EXPECT_EQ(rows[0], QStringLiteral("Vantorel is running"));
  EXPECT_FALSE(hasRow(rows, MenuContent::kStop));
  EXPECT_TRUE(hasRow(rows, QStringLiteral("My App \u2014 http://localhost:5173 \u00B7 1 answer, "
                                          "last just now")))
      << rows.back().toStdString();
}

}  // namespace
}  // namespace vantorel
