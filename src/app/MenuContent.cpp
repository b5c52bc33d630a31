#include "app/MenuContent.h"

#include "app/ShownText.h"

namespace vantorel::MenuContent {
namespace {

// Text lines are rows that cannot be chosen.
void addText(QMenu& menu, const QString& text) {
  menu.addAction(text)->setEnabled(false);
}

void addButton(QMenu& menu, const QString& text, std::function<void()> action) {
  QObject::connect(menu.addAction(text), &QAction::triggered, &menu,
                   [action = std::move(action)] { action(); });
}

void fillSites(QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  sites.clear();
  if (s.pairings.empty()) {
    addText(sites, kNoSites);
    return;
  }
  for (const PairingInfo& p : s.pairings) {
    addButton(sites, menuText(siteTitle(p)),
              [p, disconnect = actions.disconnect] { disconnect(p); });
  }
  sites.addSeparator();
  addButton(sites, kDisconnectAll, actions.disconnectAll);
}

}  // namespace

bool offersTryAgain(const AppSnapshot& s) {
  return s.server.kind == ServerStatus::Kind::portInUse ||
         s.server.kind == ServerStatus::Kind::failed;
}

ClaudeRow claudeRow(const AppSnapshot& s) {
  if (!s.checked) return {QStringLiteral("Checking Claude Code\u2026"), {}, nullptr};
  if (!s.claudeInstalled)
    return {QStringLiteral("Claude Code isn't installed"),
            QStringLiteral("Install Claude Code\u2026"), &MenuActions::installClaude};
  if (!s.loggedIn)
    return {QStringLiteral("Not signed in to Claude"), QStringLiteral("Sign In to Claude\u2026"),
            &MenuActions::signIn};
  return {QStringLiteral("Claude Code is ready"), {}, nullptr};
}

QString siteTitle(const PairingInfo& p) {
  return shownText(QString::fromStdString(p.appName)) + QStringLiteral(" \u2014 ") +
         shownText(QString::fromStdString(p.origin));
}

void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  menu.clear();
  addText(menu, s.statusLine());
  if (offersTryAgain(s)) addButton(menu, kTryAgain, actions.tryAgain);
  menu.addSeparator();
  ClaudeRow claude = claudeRow(s);
  addText(menu, claude.text);
  if (claude.action) addButton(menu, claude.button, actions.*claude.action);
  menu.addSeparator();

  fillSites(sites, s, actions);
  sites.setTitle(kConnectedSites);
  menu.addMenu(&sites);

  QAction* login = menu.addAction(kOpenAtLogin);
  login->setCheckable(true);
  login->setChecked(s.loginItem);
  QObject::connect(login, &QAction::triggered, &menu,
                   [set = actions.setLoginItem](bool on) { set(on); });

  menu.addSeparator();
  addText(menu, kNotAffiliated);
  addButton(menu, kQuit, actions.quit);
}

}  // namespace vantorel::MenuContent
