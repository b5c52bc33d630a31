// The Vantorel window: the menu's rows in a window, drawn from the same snapshot and calling
// the same actions, and when the desktop shell shows it.
#include "app/AppState.h"
#include "app/TrayIcon.h"
#include "app/VantorelApp.h"
#include "app/VantorelWindow.h"
#include "base/Runtime.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <string>
#include <vector>

namespace vantorel {
namespace {

AppSnapshot snapshot(ServerStatus server, bool checked, bool installed, bool loggedIn) {
  AppSnapshot s;
  s.server = server;
  s.checked = checked;
  s.claudeInstalled = installed;
  s.loggedIn = loggedIn;
  return s;
}

// The button with this text that would show with the window; null when there is none.
QPushButton* button(QWidget& window, const QString& text) {
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->text() == text && b->isVisibleTo(&window)) return b;
  return nullptr;
}

// The texts of the labels that would show, in the order they were made.
std::vector<std::string> labels(QWidget& window) {
  std::vector<std::string> out;
  for (QLabel* l : window.findChildren<QLabel*>())
    if (l->isVisibleTo(&window)) out.push_back(l->text().toStdString());
  return out;
}

bool hasLabel(QWidget& window, const std::string& text) {
  for (const std::string& l : labels(window))
    if (l == text) return true;
  return false;
}

struct WindowCase {
  const char* name;
  AppSnapshot s;
  const char* status;
  bool tryAgain;
  const char* claude;
  const char* claudeButton;  // "" when none
};

class WindowRows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowRows, FollowTheState) {
  const WindowCase& c = GetParam();
  VantorelWindow window({});
  // Drawn twice: the second drawing replaces, as the menu does.
  for (int i = 0; i < 2; ++i) {
    window.draw(c.s);
    EXPECT_TRUE(hasLabel(window, c.status)) << ::testing::PrintToString(labels(window));
    EXPECT_EQ(button(window, QStringLiteral("Try Again")) != nullptr, c.tryAgain);
    EXPECT_TRUE(hasLabel(window, c.claude)) << ::testing::PrintToString(labels(window));
    for (const char* b : {"Install Claude Code\u2026", "Sign In to Claude\u2026"})
      EXPECT_EQ(button(window, QString::fromUtf8(b)) != nullptr, std::string(b) == c.claudeButton)
          << b;
  }
  EXPECT_TRUE(hasLabel(window, VantorelWindow::kReopenHint));
  EXPECT_TRUE(hasLabel(window, "No connected sites"));
  EXPECT_EQ(button(window, QStringLiteral("Disconnect All\u2026")), nullptr);
  EXPECT_NE(button(window, QStringLiteral("Quit Vantorel")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    States, WindowRows,
    ::testing::Values(
        WindowCase{"Starting", snapshot(ServerStatus::starting(), false, false, false),
                   "Vantorel is starting\u2026", false, "Checking Claude Code\u2026", ""},
        WindowCase{"PortInUse", snapshot(ServerStatus::portInUse(47821), true, true, true),
                   "Port 47821 is used by another program.", true, "Claude Code is ready", ""},
        WindowCase{"NotInstalled", snapshot(ServerStatus::running(), true, false, false),
                   "Vantorel is running", false, "Claude Code isn't installed",
                   "Install Claude Code\u2026"},
        WindowCase{"NotSignedIn",
                   snapshot(ServerStatus::failed("Vantorel couldn't start: x"), true, true, false),
                   "Vantorel couldn't start: x", true, "Not signed in to Claude",
                   "Sign In to Claude\u2026"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(VantorelWindow, ButtonsCallTheirActions) {
  std::vector<std::string> called;
  MenuActions actions;
  actions.tryAgain = [&] { called.push_back("tryAgain"); };
  actions.installClaude = [&] { called.push_back("install"); };
  actions.signIn = [&] { called.push_back("signIn"); };
  actions.disconnect = [&](const PairingInfo& p) { called.push_back("disconnect " + p.origin); };
  actions.disconnectAll = [&] { called.push_back("all"); };
  actions.quit = [&] { called.push_back("quit"); };
  VantorelWindow window(actions);

  AppSnapshot s = snapshot(ServerStatus::failed("x"), true, false, false);
  s.pairings = {{"https://notes.example", "Notes"}, {"http://localhost:8080", "Local"}};
  window.draw(s);
  for (const char* text :
       {"Try Again", "Install Claude Code\u2026", "Disconnect All\u2026", "Quit Vantorel"}) {
    QPushButton* b = button(window, QString::fromUtf8(text));
    ASSERT_NE(b, nullptr) << text;
    b->click();
  }
  s.claudeInstalled = true;
  window.draw(s);
  button(window, QStringLiteral("Sign In to Claude\u2026"))->click();
  EXPECT_EQ(called, (std::vector<std::string>{"tryAgain", "install", "all", "quit", "signIn"}));

  // One Disconnect button per site, each for its own site, beside its name.
  called.clear();
  std::vector<QPushButton*> disconnects;
  for (QPushButton* b : window.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Disconnect\u2026")) disconnects.push_back(b);
  ASSERT_EQ(disconnects.size(), 2u);
  EXPECT_EQ(disconnects[1]->accessibleName(),
            "Disconnect \u201CLocal\u201D (http://localhost:8080)");
  disconnects[1]->click();
  disconnects[0]->click();
  EXPECT_EQ(called, (std::vector<std::string>{"disconnect http://localhost:8080",
                                              "disconnect https://notes.example"}));
  EXPECT_TRUE(hasLabel(window, "Notes \u2014 https://notes.example"));
  EXPECT_FALSE(hasLabel(window, "No connected sites"));

  // A site gone is a row gone.
  s.pairings.erase(s.pairings.begin());
  window.draw(s);
  QTest::qWait(0);  // rows go later, as a click may be running in one
  EXPECT_FALSE(hasLabel(window, "Notes \u2014 https://notes.example"));
  EXPECT_TRUE(hasLabel(window, "Local \u2014 http://localhost:8080"));
}

// While runs go on, the window's first line says for whom, with Stop beside it; the runs that
// ended are listed newest first, and stay once none runs.
TEST(VantorelWindow, ShowsTheRunsGoingOnAndTheRecentOnes) {
  int stops = 0;
  MenuActions actions;
  actions.stop = [&] { ++stops; };
  VantorelWindow window(actions);
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  window.draw(s);
  EXPECT_EQ(button(window, QStringLiteral("Stop")), nullptr);
  EXPECT_TRUE(hasLabel(window, "No answers since Vantorel started."));

  s.active = {{1, "http://localhost:5173", "My App"}};
  RunRecord first;
  first.appName = "Notes";
  first.origin = "https://notes.example";
  first.outcome = "ok";
  RunRecord second = first;
  second.appName = "My App";
  second.origin = "http://localhost:5173";
  second.outcome = "stopped";
  s.recent = {first, second};
  window.draw(s);
  EXPECT_TRUE(hasLabel(window, "Answering for My App (http://localhost:5173)\u2026"))
      << ::testing::PrintToString(labels(window));
  EXPECT_FALSE(hasLabel(window, "Vantorel is running"));
  ASSERT_NE(button(window, QStringLiteral("Stop")), nullptr);
  button(window, QStringLiteral("Stop"))->click();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(hasLabel(window, "No answers since Vantorel started."));
  auto* list = window.findChild<QTreeWidget*>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("My App \u2014 http://localhost:5173"));
  EXPECT_EQ(list->topLevelItem(0)->text(3), QStringLiteral("Stopped"));
  EXPECT_EQ(list->topLevelItem(1)->text(3), QStringLiteral("Answered"));

  s.active.clear();
  window.draw(s);
  EXPECT_EQ(button(window, QStringLiteral("Stop")), nullptr);
  EXPECT_TRUE(hasLabel(window, "Vantorel is running"));
  EXPECT_EQ(list->topLevelItemCount(), 2);
}

// The tick shows the state the action left: on after a switch that worked, unchanged after
// one that failed.
TEST(VantorelWindow, OpenAtLoginShowsTheRealState) {
  for (bool works : {true, false}) {
    AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
    std::vector<bool> asked;
    MenuActions actions;
    VantorelWindow* shown = nullptr;
    actions.setLoginItem = [&](bool on) {
      asked.push_back(on);
      if (works) s.loginItem = on;
      shown->draw(s);
    };
    VantorelWindow window(actions);
    shown = &window;
    window.draw(s);
    QCheckBox* box = window.findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Open at Login");
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(box->isChecked(), works);
  }
}

// A page chose the name: it shows as written, markup and all, without what cannot be seen.
TEST(VantorelWindow, SiteNamesArePlainText) {
  VantorelWindow window({});
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  s.pairings = {{"https://r.example\u2066", "R&D <b>Notes</b><img src=x>\u202E\u200B\u2028"}};
  window.draw(s);
  QLabel* site = nullptr;
  for (QLabel* l : window.findChildren<QLabel*>())
    if (l->text().contains(QStringLiteral("r.example"))) site = l;
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->text(), "R&D <b>Notes</b><img src=x> \u2014 https://r.example");
  for (QLabel* l : window.findChildren<QLabel*>())
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
}

// One size whatever it shows (a tiling compositor floats a window of one size): the first
// answer, many sites and long names change nothing of it, a long name is cut short of its
// button, and no text is greyed out.
TEST(VantorelWindow, KeepsItsSizeAndRoomForLongNames) {
  VantorelWindow window({});
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  window.draw(s);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QSize size = window.size();
  EXPECT_EQ(window.minimumSize(), window.maximumSize());

  const std::string longName(60, 'W');
  for (int i = 0; i < 8; ++i)
    s.pairings.push_back(
        {"https://a-rather-long-host-name-for-a-site-number-" + std::to_string(i) + ".example:8443",
         longName});
  RunRecord run;
  run.appName = longName;
  run.origin = s.pairings[0].origin;
  run.outcome = "ok";
  s.recent = {run};
  s.active = {{1, s.pairings[0].origin, longName}};
  window.draw(s);
  QTest::qWait(0);
  window.layout()->activate();
  EXPECT_EQ(window.size(), size);
  for (QPushButton* b : window.findChildren<QPushButton*>()) {
    if (b->text() != QStringLiteral("Disconnect\u2026")) continue;
    QLabel* title = nullptr;
    for (QLabel* l : b->parentWidget()->findChildren<QLabel*>()) title = l;
    ASSERT_NE(title, nullptr);
    EXPECT_LE(title->geometry().right() + 8, b->geometry().left()) << "the name reaches its button";
    EXPECT_LE(b->mapTo(&window, QPoint(b->width(), 0)).x(), window.width());
  }
  for (QLabel* l : window.findChildren<QLabel*>())
    EXPECT_TRUE(l->isEnabled()) << l->text().toStdString();
}

// A screen reader meets a window, starts on a control that changes nothing by itself, and
// moves through the controls in the order they are read.
TEST(VantorelWindow, ReadsAsAWindowInScreenOrder) {
  VantorelWindow window({});
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, false);
  s.pairings = {{"https://notes.example", "Notes"}, {"http://localhost:8080", "Local"}};
  RunRecord run;
  run.outcome = "ok";
  s.recent = {run};
  window.draw(s);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&window);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Window);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Vantorel"));

  ASSERT_NE(window.focusWidget(), nullptr);
  EXPECT_EQ(window.focusWidget(), button(window, QStringLiteral("Sign In to Claude\u2026")));
  std::vector<QWidget*> order{window.focusWidget()};
  for (int i = 0; i < 10; ++i) {
    QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
    if (window.focusWidget() == order.front()) break;
    order.push_back(window.focusWidget());
  }
  std::vector<std::string> names;
  QPoint last(-1, -1);
  for (QWidget* w : order) {
    names.push_back(w->accessibleName().isEmpty() ? w->property("text").toString().toStdString()
                                                  : w->accessibleName().toStdString());
    const QPoint at = w->mapTo(&window, QPoint(0, 0));
    EXPECT_TRUE(at.y() > last.y() || (at.y() == last.y() && at.x() > last.x()))
        << names.back() << " comes before what is above or left of it";
    last = at;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Sign In to Claude\u2026", "Disconnect \u201CNotes\u201D (https://notes.example)",
                "Disconnect \u201CLocal\u201D (http://localhost:8080)", "Disconnect All\u2026",
                "Recent Answers", "Open at Login", "Quit Vantorel"}));
}

TEST(VantorelApp, MenuOpensAtTheIconExceptOnWayland) {
  struct Case {
    const char* platform;
    bool atIcon;
  } cases[] = {{"xcb", true}, {"offscreen", true}, {"wayland", false}, {"wayland-egl", false}};
  for (const auto& c : cases)
    EXPECT_EQ(VantorelApp::menuOpensAtIcon(QString::fromUtf8(c.platform)), c.atIcon) << c.platform;
}

// Qt's offscreen platform has no tray: the window is how the agent is seen and managed.
TEST(VantorelApp, WithoutATrayTheWindowShowsAtStartAndComesBack) {
  test::TempDir dir;
  ::setenv("VANTOREL_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  Store store(Store::defaultDataDir());  // outlives the pool, which may still read it
  Executors executors;
  AppState::Services services;
  services.server = VantorelServer::create(executors, store);
  services.check = [](std::function<void(ClaudeState)>) {};
  AppState state(services);
  VantorelApp shell(state);
  ASSERT_NE(shell.window(), nullptr);
  EXPECT_TRUE(shell.window()->isVisible());
  EXPECT_TRUE(hasLabel(*shell.window(), VantorelWindow::kReopenHint));

  // Closing hides it; the agent goes on, and showing it again brings the same window back.
  VantorelWindow* window = shell.window();
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  shell.showWindow();
  EXPECT_EQ(shell.window(), window);
  EXPECT_TRUE(window->isVisible());
}

AppSnapshot answering(ServerStatus server) {
  AppSnapshot s = snapshot(server, true, true, true);
  s.active = {{1, "http://localhost:5173", "My App"}};
  return s;
}

TEST(TrayIcon, ToolTipSaysWhatIsWrongOrThatItRuns) {
  struct Case {
    AppSnapshot s;
    const char* tip;
    TrayIcon::State state;
  } cases[] = {
      {snapshot(ServerStatus::running(), true, true, true), "Vantorel is running",
       TrayIcon::State::ready},
      {snapshot(ServerStatus::starting(), true, true, true), "Vantorel is starting\u2026",
       TrayIcon::State::warning},
      {snapshot(ServerStatus::portInUse(47821), true, false, false),
       "Port 47821 is used by another program.", TrayIcon::State::warning},
      {snapshot(ServerStatus::running(), false, false, false), "Checking Claude Code\u2026",
       TrayIcon::State::warning},
      {snapshot(ServerStatus::running(), true, false, false), "Claude Code isn't installed",
       TrayIcon::State::warning},
      {snapshot(ServerStatus::running(), true, true, false), "Not signed in to Claude",
       TrayIcon::State::warning},
      {answering(ServerStatus::running()), "Answering for My App (http://localhost:5173)\u2026",
       TrayIcon::State::busy},
      // Runs go on after the listener was lost: the problem shows.
      {answering(ServerStatus::portInUse(47821)), "Port 47821 is used by another program.",
       TrayIcon::State::warning},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrayIcon::toolTip(c.s), QString::fromUtf8(c.tip));
    EXPECT_EQ(TrayIcon::stateOf(c.s), c.state) << c.tip;
  }
}

// Each state has its own picture at every size a panel asks for.
TEST(TrayIcon, EachStateDrawsAtPanelSizes) {
  for (int size : {16, 22, 24, 32}) {
    std::vector<QImage> pictures;
    for (auto state : {TrayIcon::State::ready, TrayIcon::State::busy, TrayIcon::State::warning}) {
      pictures.push_back(TrayIcon::icon(state).pixmap(size).toImage());
      ASSERT_FALSE(pictures.back().isNull()) << size;
      EXPECT_EQ(pictures.back().width(), size);
    }
    EXPECT_NE(pictures[0], pictures[1]) << size;
    EXPECT_NE(pictures[1], pictures[2]) << size;
    EXPECT_NE(pictures[0], pictures[2]) << size;
  }
}

}  // namespace
}  // namespace vantorel
