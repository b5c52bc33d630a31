#include "app/MenuContent.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QKeySequence>
#include <QLocale>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vantorel {
namespace {

// One shown row as text: "-" for a separator, "[x]"/"[ ]" for a toggle, ">" for a submenu,
// "~" before text rows, which do nothing when chosen, and "(greyed)" before a disabled row,
// which a tray draws faint.
std::vector<std::string> rows(QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions()) {
    if (!a->isVisible()) continue;
    if (a->isSeparator()) {
      out.push_back("-");
      continue;
    }
    std::string row = a->isEnabled() ? "" : "(greyed)";
    if (MenuContent::isTextRow(a)) row += "~";
    if (a->isCheckable()) row += a->isChecked() ? "[x] " : "[ ] ";
    if (a->menu()) row += "> ";
    out.push_back(row + a->text().toStdString());
  }
  return out;
}

// The shown row with this text.
QAction* find(QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions())
    if (a->text() == text && a->isVisible()) return a;
  return nullptr;
}

AppSnapshot snapshot(ServerStatus server, bool checked, bool installed, bool loggedIn,
                     bool loginItem = false) {
  AppSnapshot s;
  s.server = server;
  s.checked = checked;
  s.claudeInstalled = installed;
  s.loggedIn = loggedIn;
  s.claudePath = installed ? std::optional<std::string>("/usr/bin/claude") : std::nullopt;
  s.loginItem = loginItem;
  return s;
}

struct MenuCase {
  const char* name;
  AppSnapshot s;
  std::vector<std::string> top;  // the rows between the first and second separator are "claude"
};

const std::vector<std::string> kTail = {"-",
                                        "> Connected Sites",
                                        "[ ] Open at Login",
                                        "-",
                                        "~Not affiliated with Anthropic.",
                                        "Quit Vantorel"};

std::vector<std::string> withTail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

class MenuRows : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuRows, FollowTheState) {
  QMenu menu, sites;
  MenuContent::fill(menu, sites, GetParam().s, {});
  EXPECT_EQ(rows(menu), withTail(GetParam().top));
  // Drawing again replaces the rows instead of adding to them.
  MenuContent::fill(menu, sites, GetParam().s, {});
  EXPECT_EQ(rows(menu), withTail(GetParam().top));
}

INSTANTIATE_TEST_SUITE_P(
    States, MenuRows,
    ::testing::Values(MenuCase{"StartingUnchecked",
                               snapshot(ServerStatus::starting(), false, true, true),
                               {"~Vantorel is starting\u2026", "Open Vantorel", "-",
                                "~Checking Claude Code\u2026"}},
                      MenuCase{"PortInUse",
                               snapshot(ServerStatus::portInUse(47821), true, true, true),
                               {"~Port 47821 is used by another program.", "Try Again",
                                "Open Vantorel", "-", "~Claude Code is ready"}},
                      MenuCase{"Failed",
                               snapshot(ServerStatus::failed("Vantorel couldn't start: Boom"),
                                        false, false, false),
                               {"~Vantorel couldn't start: Boom", "Try Again", "Open Vantorel", "-",
                                "~Checking Claude Code\u2026"}},
                      MenuCase{"NotInstalled",
                               snapshot(ServerStatus::running(), true, false, false),
                               {"~Vantorel is running", "Open Vantorel", "-",
                                "~Claude Code isn't installed", "Install Claude Code\u2026"}},
                      MenuCase{"NotSignedIn",
                               snapshot(ServerStatus::running(), true, true, false),
                               {"~Vantorel is running", "Open Vantorel", "-",
                                "~Not signed in to Claude", "Sign In to Claude\u2026"}},
                      MenuCase{
                          "Ready",
                          snapshot(ServerStatus::running(), true, true, true),
                          {"~Vantorel is running", "Open Vantorel", "-", "~Claude Code is ready"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MenuContent, OpenAtLoginShowsAndFlipsTheState) {
  for (bool on : {false, true}) {
    QMenu menu, sites;
    std::vector<bool> asked;
    MenuActions actions;
    actions.setLoginItem = [&](bool v) { asked.push_back(v); };
    MenuContent::fill(menu, sites, snapshot(ServerStatus::running(), true, true, true, on),
                      actions);
    QAction* toggle = find(menu, QStringLiteral("Open at Login"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->isChecked(), on);
    toggle->trigger();
    EXPECT_EQ(asked, std::vector<bool>{!on});
  }
}

TEST(MenuContent, ButtonsCallTheirActions) {
  QMenu menu, sites;
  std::vector<std::string> called;
  MenuActions actions;
  actions.tryAgain = [&] { called.push_back("tryAgain"); };
  actions.installClaude = [&] { called.push_back("install"); };
  actions.signIn = [&] { called.push_back("signIn"); };
  actions.quit = [&] { called.push_back("quit"); };
  actions.openWindow = [&] { called.push_back("openWindow"); };
  struct Case {
    AppSnapshot s;
    QString row;
    std::string action;
  } cases[] = {
      {snapshot(ServerStatus::failed("x"), true, true, true), "Try Again", "tryAgain"},
      {snapshot(ServerStatus::running(), true, false, false), "Install Claude Code\u2026",
       "install"},
      {snapshot(ServerStatus::running(), true, true, false), "Sign In to Claude\u2026", "signIn"},
      {snapshot(ServerStatus::running(), true, true, true), "Quit Vantorel", "quit"},
      {snapshot(ServerStatus::running(), true, true, true), "Open Vantorel", "openWindow"},
      // Text rows do nothing.
      {snapshot(ServerStatus::running(), true, true, true), "Vantorel is running", ""},
      {snapshot(ServerStatus::running(), true, true, true), "Claude Code is ready", ""},
  };
  for (const auto& c : cases) {
    called.clear();
    MenuContent::fill(menu, sites, c.s, actions);
    QAction* a = find(menu, c.row);
    ASSERT_NE(a, nullptr) << c.row.toStdString();
    a->trigger();
    EXPECT_EQ(called,
              c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action});
  }
}

// While runs go on, the first row says for whom, and Stop ends them; a problem of the server
// still comes first.
TEST(MenuContent, RunsGoingOnTakeTheFirstRowWithStop) {
  const ActiveRun mine{1, "http://localhost:5173", "My App"};
  const ActiveRun other{2, "https://b.example", "B"};
  struct Case {
    ServerStatus server;
    std::vector<ActiveRun> active;
    std::vector<std::string> top;  // the rows before the first separator
  } cases[] = {
      {ServerStatus::running(),
       {mine},
       {"~Answering for My App (http://localhost:5173)\u2026", "Stop", "Open Vantorel"}},
      {ServerStatus::running(), {mine, other}, {"~2 answers running", "Stop", "Open Vantorel"}},
      {ServerStatus::portInUse(47821),
       {mine},
       {"~Port 47821 is used by another program.",
        "~Answering for My App (http://localhost:5173)\u2026", "Try Again", "Stop",
        "Open Vantorel"}},
      {ServerStatus::running(), {}, {"~Vantorel is running", "Open Vantorel"}},
  };
  for (const Case& c : cases) {
    QMenu menu, sites;
    int stops = 0;
    MenuActions actions;
    actions.stop = [&] { ++stops; };
    AppSnapshot s = snapshot(c.server, true, true, true);
    s.active = c.active;
    MenuContent::fill(menu, sites, s, actions);
    std::vector<std::string> all = rows(menu);
    std::vector<std::string> top(all.begin(), std::find(all.begin(), all.end(), "-"));
    EXPECT_EQ(top, c.top) << c.top[0];
    if (QAction* stop = find(menu, MenuContent::kStop)) stop->trigger();
    EXPECT_EQ(stops, c.active.empty() ? 0 : 1) << c.top[0];
  }
}

// A recent run as the window lists it: never more than what the record holds.
TEST(MenuContent, RecentRowsSayWhoWhatAndHowItEnded) {
  RunRecord r;
  r.endedAt = std::chrono::system_clock::now();
  r.origin = "http://localhost:5173";
  r.appName = "My\nApp";
  r.model = "sonnet";
  r.seconds = 12.34;
  r.inputTokens = 1200;
  r.outputTokens = 56;
  for (auto [outcome, shown] : {std::pair{"ok", "Answered"}, std::pair{"error", "Failed"},
                                std::pair{"stopped", "Stopped"}}) {
    r.outcome = outcome;
    QStringList row = MenuContent::recentRow(r);
    ASSERT_EQ(row.size(), MenuContent::kRecentColumns.size());
    EXPECT_EQ(row[1], QStringLiteral("MyApp \u2014 http://localhost:5173"));
    EXPECT_EQ(row[2], QStringLiteral("sonnet"));
    EXPECT_EQ(row[3], QString::fromUtf8(shown));
    EXPECT_EQ(row[4], QStringLiteral("12.3 s"));
    EXPECT_EQ(row[5], QStringLiteral("%1 in \u00B7 56 out").arg(QLocale().toString(1200)));
  }
}

TEST(MenuContent, SiteRowsAddTheirHistoryOnceUsed) {
  const QDateTime now = QDateTime::fromString("2026-12-17T10:00:00.000Z", Qt::ISODateWithMs);
  PairingInfo p{"http://localhost:5173", "My App"};
  EXPECT_EQ(MenuContent::siteTitle(p), QStringLiteral("My App \u2014 http://localhost:5173"));
  p.runs = 12;
  p.lastUsedAt = "2026-12-17T09:55:00.000Z";
  EXPECT_EQ(MenuContent::historyText(p, now), QStringLiteral("12 answers, last 5 min ago"));
  p.runs = 1;
  p.lastUsedAt = "2026-12-15T09:00:00.000Z";
  EXPECT_EQ(MenuContent::historyText(p, now), QStringLiteral("1 answer, last 2 days ago"));
  p.lastUsedAt = "not a time";
  EXPECT_EQ(MenuContent::historyText(p, now), QStringLiteral("1 answer"));
  EXPECT_TRUE(MenuContent::siteTitle(p).startsWith(
      QStringLiteral("My App \u2014 http://localhost:5173 \u00B7 1 answer")));
}

TEST(MenuContent, ConnectedSitesListsEachPairingAndDisconnectAll) {
  QMenu menu, sites;
  std::vector<std::string> called;
  MenuActions actions;
  actions.disconnect = [&](const PairingInfo& p) { called.push_back(p.origin); };
  actions.disconnectAll = [&] { called.push_back("all"); };

  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  MenuContent::fill(menu, sites, s, actions);
  EXPECT_EQ(rows(sites), std::vector<std::string>{"~No connected sites"});
  EXPECT_EQ(find(menu, QStringLiteral("Connected Sites"))->menu(), &sites);

  s.pairings = {{"https://notes.example", "Notes"},
                {"http://localhost:8080", "a \u2014 very long name"}};
  MenuContent::fill(menu, sites, s, actions);
  EXPECT_EQ(
      rows(sites),
      (std::vector<std::string>{
          "~Choose a site to disconnect it:", "Notes \u2014 https://notes.example",
          "a \u2014 very long name \u2014 http://localhost:8080", "-", "Disconnect All\u2026"}));
  sites.actions()[0]->trigger();
  sites.actions()[2]->trigger();
  sites.actions()[4]->trigger();
  EXPECT_EQ(called, (std::vector<std::string>{"http://localhost:8080", "all"}));

  s.pairings.clear();
  MenuContent::fill(menu, sites, s, actions);
  EXPECT_EQ(rows(sites), std::vector<std::string>{"~No connected sites"});
}

// A tray that is opening the menu loses the click when the rows it reads are replaced: a new
// state changes the same rows, and while the menu is open the site rows are not added or
// removed either, only updated.
TEST(MenuContent, RowsChangeInPlace) {
  QMenu menu, sites;
  std::vector<std::string> called;
  MenuActions actions;
  actions.installClaude = [&] { called.push_back("install"); };
  actions.signIn = [&] { called.push_back("signIn"); };
  actions.disconnect = [&](const PairingInfo& p) { called.push_back(p.origin); };
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  s.pairings = {{"https://notes.example", "Notes"}};
  MenuContent::fill(menu, sites, s, actions);
  const QList<QAction*> before = menu.actions();
  const QList<QAction*> siteRows = sites.actions();

  AppSnapshot changed = snapshot(ServerStatus::portInUse(47821), true, false, false);
  changed.active = {{1, "http://localhost:5173", "My App"}};
  changed.pairings = {{"http://localhost:5173", "My App"}};
  AppSnapshot signedOut = snapshot(ServerStatus::running(), true, true, false);
  signedOut.pairings = changed.pairings;
  for (const AppSnapshot& next : {changed, signedOut}) {
    MenuContent::fill(menu, sites, next, actions, true);
    EXPECT_EQ(menu.actions(), before);
    EXPECT_EQ(sites.actions(), siteRows);
  }
  EXPECT_EQ(rows(sites)[1], "My App \u2014 http://localhost:5173");
  find(menu, QStringLiteral("Sign In to Claude\u2026"))->trigger();
  sites.actions()[1]->trigger();
  EXPECT_EQ(called, (std::vector<std::string>{"signIn", "http://localhost:5173"}));

  // A site more is a row more, once the menu has closed.
  s.pairings.push_back({"http://localhost:8080", "Local"});
  MenuContent::fill(menu, sites, s, actions, true);
  EXPECT_EQ(sites.actions(), siteRows);
  EXPECT_TRUE(MenuContent::sitesChangeShape(sites, s));
  MenuContent::fill(menu, sites, s, actions);
  EXPECT_EQ(rows(sites).size(), 5u);
  EXPECT_EQ(menu.actions(), before);
}

// A site's name is shown as written: "&" is no shortcut mark, and what cannot be seen goes.
TEST(MenuContent, SiteRowsShowTheNameLiterally) {
  QMenu menu, sites;
  AppSnapshot s = snapshot(ServerStatus::running(), true, true, true);
  s.pairings = {{"https://r.example", "R&D <b>Notes</b>\u202E\u200B\u2028"},
                {"https://x.example\u2066", "&Allow"}};
  MenuContent::fill(menu, sites, s, {});
  ASSERT_EQ(sites.actions().size(), 5);
  QAction* first = sites.actions()[1];
  QAction* second = sites.actions()[2];
  EXPECT_EQ(first->text(), QStringLiteral("R&&D <b>Notes</b> \u2014 https://r.example"));
  EXPECT_EQ(second->text(), QStringLiteral("&&Allow \u2014 https://x.example"));
  for (QAction* row : {first, second})
    EXPECT_TRUE(QKeySequence::mnemonic(row->text()).isEmpty()) << row->text().toStdString();
}

TEST(AppSnapshot, ReadyOnlyWhenRunningInstalledAndSignedIn) {
  struct Case {
    ServerStatus server;
    bool installed, loggedIn, ready;
  } cases[] = {
      {ServerStatus::running(), true, true, true},
      {ServerStatus::starting(), true, true, false},
      {ServerStatus::portInUse(47821), true, true, false},
      {ServerStatus::failed("x"), true, true, false},
      {ServerStatus::running(), false, false, false},
      {ServerStatus::running(), true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshot(c.server, true, c.installed, c.loggedIn).ready(), c.ready)
        << static_cast<int>(c.server.kind) << c.installed << c.loggedIn;
}

}  // namespace
}  // namespace vantorel
