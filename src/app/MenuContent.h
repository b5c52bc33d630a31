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
  std::function<void()> stop;        // ends the runs going on
  std::function<void()> openWindow;  // shows the Vantorel window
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
inline const QString kOpenWindow = QStringLiteral("Open Vantorel");
inline const QString kSitesHint = QStringLiteral("Choose a site to disconnect it:");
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

// Rows that only say something (the status, the Claude Code row, …): choosing one does
// nothing. They stay enabled, since trays draw disabled rows in a faint grey.
bool isTextRow(const QAction* row);

// Draws s into menu and into sites, its "Connected Sites" submenu. The first call makes every
// row, bound to actions; later calls change the rows in place (texts, ticks, which rows show),
// because a tray that is opening the menu loses the click when the rows it is reading are
// replaced. Only the site rows come and go, when their number changes, and not with
// sitesInPlaceOnly: then the sites are left as they are until a call without it.
void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions,
          bool sitesInPlaceOnly = false);

// Whether fill would add or remove site rows for s.
bool sitesChangeShape(const QMenu& sites, const AppSnapshot& s);

}  // namespace MenuContent
}  // namespace vantorel
