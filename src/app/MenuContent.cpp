#include "app/MenuContent.h"

#include "app/ShownText.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>

namespace vantorel::MenuContent {
namespace {

const char* const kTextRowProperty = "vantorel.textRow";
// The Claude Code button's action, as the number of the row that names it.
enum ClaudeFix { noFix, installFix, signInFix };

QAction* addText(QMenu& menu, const QString& text = {}) {
  QAction* row = menu.addAction(text);
  row->setProperty(kTextRowProperty, true);
  return row;
}

QAction* addButton(QMenu& menu, const QString& text, std::function<void()> action) {
  QAction* row = menu.addAction(text);
  QObject::connect(row, &QAction::triggered, &menu, [action = std::move(action)] {
    if (action) action();
  });
  return row;
}

QAction* named(QAction* row, const char* name) {
  row->setObjectName(QLatin1String(name));
  return row;
}

QAction* row(const QMenu& menu, const char* name) {
  for (QAction* a : menu.actions())
    if (a->objectName() == QLatin1String(name)) return a;
  return nullptr;
}

// A site row carries its site (origin, name as stored), so that a row updated in place
// disconnects the site it shows.
void addSiteRow(QMenu& sites, std::function<void(const PairingInfo&)> disconnect) {
  QAction* site = named(sites.addAction(QString()), "site");
  QObject::connect(site, &QAction::triggered, &sites, [site, disconnect = std::move(disconnect)] {
    const QStringList held = site->data().toStringList();
    if (disconnect && held.size() == 2)
      disconnect(PairingInfo{held[0].toStdString(), held[1].toStdString()});
  });
}

void fillSites(QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  if (sitesChangeShape(sites, s)) {
    sites.clear();
    if (s.pairings.empty()) {
      addText(sites, kNoSites);
      return;
    }
    addText(sites, kSitesHint);
    for (std::size_t i = 0; i < s.pairings.size(); ++i) addSiteRow(sites, actions.disconnect);
    sites.addSeparator();
    addButton(sites, kDisconnectAll, actions.disconnectAll);
  }
  auto p = s.pairings.begin();
  for (QAction* site : sites.actions()) {
    if (site->objectName() != QLatin1String("site") || p == s.pairings.end()) continue;
    site->setText(menuText(siteTitle(*p)));
    site->setData(
        QStringList{QString::fromStdString(p->origin), QString::fromStdString(p->appName)});
    ++p;
  }
}

void build(QMenu& menu, QMenu& sites, const MenuActions& actions) {
  named(addText(menu), "head0");
  named(addText(menu), "head1");
  named(addButton(menu, kTryAgain, actions.tryAgain), "tryAgain");
  named(addButton(menu, kStop, actions.stop), "stop");
  addButton(menu, kOpenWindow, actions.openWindow);
  menu.addSeparator();
  named(addText(menu), "claude");
  QAction* fix = named(menu.addAction(QString()), "claudeFix");
  QObject::connect(fix, &QAction::triggered, &menu, [fix, actions] {
    const int which = fix->data().toInt();
    if (which == installFix && actions.installClaude) actions.installClaude();
    if (which == signInFix && actions.signIn) actions.signIn();
  });
  menu.addSeparator();
  sites.setTitle(kConnectedSites);
  menu.addMenu(&sites);
  QAction* login = named(menu.addAction(kOpenAtLogin), "openAtLogin");
  login->setCheckable(true);
  QObject::connect(login, &QAction::triggered, &menu, [set = actions.setLoginItem](bool on) {
    if (set) set(on);
  });
  menu.addSeparator();
  addText(menu, kNotAffiliated);
  addButton(menu, kQuit, actions.quit);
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

QStringList headLines(const AppSnapshot& s) {
  if (s.answering()) return {s.activityLine()};
  QStringList lines{s.statusLine()};
  if (!s.active.empty()) lines << s.activityLine();
  return lines;
}

QStringList recentRow(const RunRecord& r) {
  const QDateTime ended = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(r.endedAt.time_since_epoch()).count());
  const QString outcome = r.outcome == "ok"        ? QStringLiteral("Answered")
                          : r.outcome == "stopped" ? QStringLiteral("Stopped")
                                                   : QStringLiteral("Failed");
  const QLocale locale;
  return {locale.toString(ended.time(), QLocale::ShortFormat),
          shownText(QString::fromStdString(r.appName)) + QStringLiteral(" \u2014 ") +
              shownText(QString::fromStdString(r.origin)),
          shownText(QString::fromStdString(r.model)),
          outcome,
          QStringLiteral("%1 s").arg(r.seconds, 0, 'f', 1),
          QStringLiteral("%1 in \u00B7 %2 out")
              .arg(locale.toString(static_cast<qlonglong>(r.inputTokens)),
                   locale.toString(static_cast<qlonglong>(r.outputTokens)))};
}

QString siteTitle(const PairingInfo& p) {
  QString title = shownText(QString::fromStdString(p.appName)) + QStringLiteral(" \u2014 ") +
                  shownText(QString::fromStdString(p.origin));
  if (p.runs > 0)
    title += QStringLiteral(" \u00B7 ") + historyText(p, QDateTime::currentDateTimeUtc());
  return title;
}

QString historyText(const PairingInfo& p, const QDateTime& now) {
  QString text =
      p.runs == 1 ? QStringLiteral("1 answer") : QStringLiteral("%1 answers").arg(p.runs);
  const QDateTime last =
      p.lastUsedAt ? QDateTime::fromString(QString::fromStdString(*p.lastUsedAt), Qt::ISODateWithMs)
                   : QDateTime();
  if (!last.isValid()) return text;
  const qint64 minutes = std::max<qint64>(0, last.secsTo(now) / 60);
  if (minutes < 1) return text + QStringLiteral(", last just now");
  if (minutes < 60) return text + QStringLiteral(", last %1 min ago").arg(minutes);
  if (minutes < 48 * 60) return text + QStringLiteral(", last %1 h ago").arg(minutes / 60);
  return text + QStringLiteral(", last %1 days ago").arg(minutes / (24 * 60));
}

bool isTextRow(const QAction* row) {
  return row->property(kTextRowProperty).toBool();
}

bool sitesChangeShape(const QMenu& sites, const AppSnapshot& s) {
  // "No connected sites", or the hint, the sites, a separator and Disconnect All.
  const qsizetype rows = s.pairings.empty() ? 1 : static_cast<qsizetype>(s.pairings.size()) + 3;
  return sites.actions().size() != rows;
}

void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions,
          bool sitesInPlaceOnly) {
  if (menu.actions().isEmpty()) build(menu, sites, actions);
  const QStringList head = headLines(s);
  for (int i = 0; i < 2; ++i) {
    QAction* line = row(menu, i == 0 ? "head0" : "head1");
    line->setText(i < head.size() ? menuText(head[i]) : QString());
    line->setVisible(i < head.size());
  }
  row(menu, "tryAgain")->setVisible(offersTryAgain(s));
  row(menu, "stop")->setVisible(!s.active.empty());
  const ClaudeRow claude = claudeRow(s);
  row(menu, "claude")->setText(claude.text);
  QAction* fix = row(menu, "claudeFix");
  fix->setText(claude.button);
  fix->setData(claude.action == &MenuActions::installClaude ? installFix
               : claude.action == &MenuActions::signIn      ? signInFix
                                                            : noFix);
  fix->setVisible(claude.action != nullptr);
  row(menu, "openAtLogin")->setChecked(s.loginItem);
  if (!sitesInPlaceOnly || !sitesChangeShape(sites, s)) fillSites(sites, s, actions);
}

}  // namespace vantorel::MenuContent
