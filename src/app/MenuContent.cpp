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

void addClaudeRow(QMenu& menu, const AppSnapshot& s, const MenuActions& actions) {
  if (!s.checked) {
    addText(menu, QStringLiteral("Checking Claude Code\u2026"));
  } else if (!s.claudeInstalled) {
    addText(menu, QStringLiteral("Claude Code isn't installed"));
    addButton(menu, QStringLiteral("Install Claude Code\u2026"), actions.installClaude);
  } else if (!s.loggedIn) {
    addText(menu, QStringLiteral("Not signed in to Claude"));
    addButton(menu, QStringLiteral("Sign In to Claude\u2026"), actions.signIn);
  } else {
    addText(menu, QStringLiteral("Claude Code is ready"));
  }
}

void fillSites(QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  sites.clear();
  if (s.pairings.empty()) {
    addText(sites, QStringLiteral("No connected sites"));
    return;
  }
  for (const PairingInfo& p : s.pairings) {
    QString title = menuText(QString::fromStdString(p.appName)) + QStringLiteral(" \u2014 ") +
                    menuText(QString::fromStdString(p.origin));
    addButton(sites, title, [p, disconnect = actions.disconnect] { disconnect(p); });
  }
  sites.addSeparator();
  addButton(sites, QStringLiteral("Disconnect All\u2026"), actions.disconnectAll);
}

}  // namespace

void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  menu.clear();
  addText(menu, s.statusLine());
  if (s.server.kind == ServerStatus::Kind::portInUse || s.server.kind == ServerStatus::Kind::failed)
    addButton(menu, QStringLiteral("Try Again"), actions.tryAgain);
  menu.addSeparator();
  addClaudeRow(menu, s, actions);
  menu.addSeparator();

  fillSites(sites, s, actions);
  sites.setTitle(QStringLiteral("Connected Sites"));
  menu.addMenu(&sites);

  QAction* login = menu.addAction(QStringLiteral("Open at Login"));
  login->setCheckable(true);
  login->setChecked(s.loginItem);
  QObject::connect(login, &QAction::triggered, &menu,
                   [set = actions.setLoginItem](bool on) { set(on); });

  menu.addSeparator();
  addText(menu, QStringLiteral("Not affiliated with Anthropic."));
  addButton(menu, QStringLiteral("Quit Vantorel"), actions.quit);
}

}  // namespace vantorel::MenuContent
