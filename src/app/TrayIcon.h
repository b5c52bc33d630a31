// What the tray icon shows of the application state: a picture for its state and a tooltip.
#pragma once

#include "app/Snapshot.h"

#include <QIcon>
#include <QString>

namespace vantorel::TrayIcon {

enum class State { ready, busy, warning };

// busy while answers are written, ready while the server runs and Claude Code is installed and
// signed in, else warning.
State stateOf(const AppSnapshot& s);

// The picture of a state, drawn to read at 16 pixels on light and dark panels alike.
QIcon icon(State state);

// "Vantorel is running" when all is well, else what is wrong: the server's problem first,
// then Claude Code's.
QString toolTip(const AppSnapshot& s);

}  // namespace vantorel::TrayIcon
