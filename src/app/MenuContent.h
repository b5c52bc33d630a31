// The tray menu's rows, built from a snapshot of the application state, and the model of those
// rows that the Vantorel window shows too, so that the two always agree.
#pragma once

#include "app/Snapshot.h"

#include <QDateTime>
#include <QMenu>
#include <QString>
#include <QStringList>

#include <functional>

namespace vantorel {

struct MenuActions {
  std::function<void()> tryAgain;
  std::function<void()> installClaude;
  std::function<void()> signIn;
  std::function<void(const PairingInfo&)> disconnect;
  std::function<void()> disconnectAll;
  std::function<void(bool)> setLoginItem;
  std::function<void()> quit;
  std::function<void()> stop;  // ends the runs going on
};

namespace MenuContent {

inline const QString kTryAgain = QStringLiteral("Try Again");
inline const QString kConnectedSites = QStringLiteral("Connected Sites");
inline const QString kNoSites = QStringLiteral("No connected sites");
inline const QString kDisconnectAll = QStringLiteral("Disconnect All\u2026");
inline const QString kOpenAtLogin = QStringLiteral("Open at Login");
inline const QString kNotAffiliated = QStringLiteral("Not affiliated with Anthropic.");
inline const QString kQuit = QStringLiteral("Quit Vantorel");
inline const QString kStop = QStringLiteral("Stop");
inline const QString kRecentAnswers = QStringLiteral("Recent Answers");
inline const QString kNoRecentAnswers = QStringLiteral("No answers since Vantorel started.");

// The first rows, above Try Again and Stop: while answers are written, what is being answered
// takes the place of "Vantorel is running"; otherwise the status, and under it what is still
// being answered, if anything.
QStringList headLines(const AppSnapshot& s);

// Whether the server's state offers "Try Again": after the port was in use or the start failed.
bool offersTryAgain(const AppSnapshot& s);

// The Claude Code row: its text line, and the button after it when there is something to do.
struct ClaudeRow {
  QString text;
  QString button;                                        // empty: none
  std::function<void()> MenuActions::*action = nullptr;  // what the button calls
};
ClaudeRow claudeRow(const AppSnapshot& s);

// "name — origin", as plain text without control or format characters, then the site's
// history once it has answered: " · 12 answers, last 5 min ago".
QString siteTitle(const PairingInfo& p);
// "12 answers, last 5 min ago", as of now.
QString historyText(const PairingInfo& p, const QDateTime& now);

// A row of the recent answers: time, site, model, outcome, duration and tokens, as shown.
inline const QStringList kRecentColumns = {QStringLiteral("Time"),     QStringLiteral("Site"),
                                           QStringLiteral("Model"),    QStringLiteral("Outcome"),
                                           QStringLiteral("Duration"), QStringLiteral("Tokens")};
QStringList recentRow(const RunRecord& r);

// Replaces the rows of menu and of sites, its "Connected Sites" submenu, with those for s.
void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions);

}  // namespace MenuContent
}  // namespace vantorel
