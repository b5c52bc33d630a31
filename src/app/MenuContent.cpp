#include "app/MenuContent.h"

#include "app/ShownText.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>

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

void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions) {
  menu.clear();
  for (const QString& line : headLines(s)) addText(menu, menuText(line));
  if (offersTryAgain(s)) addButton(menu, kTryAgain, actions.tryAgain);
  if (!s.active.empty()) addButton(menu, kStop, actions.stop);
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
