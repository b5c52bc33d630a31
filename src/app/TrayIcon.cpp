#include "app/TrayIcon.h"

#include "app/MenuContent.h"

namespace vantorel::TrayIcon {

State stateOf(const AppSnapshot& s) {
  if (s.answering()) return State::busy;
  return s.ready() ? State::ready : State::warning;
}

QIcon icon(State state) {
  switch (state) {
    case State::ready:
      return QIcon(QStringLiteral(":/vantorel/ready.svg"));
    case State::busy:
      return QIcon(QStringLiteral(":/vantorel/busy.svg"));
    case State::warning:
      break;
  }
  return QIcon(QStringLiteral(":/vantorel/warning.svg"));
}

QString toolTip(const AppSnapshot& s) {
  if (stateOf(s) == State::busy) return s.activityLine();
  if (s.server.kind != ServerStatus::Kind::running || s.ready()) return s.statusLine();
  return MenuContent::claudeRow(s).text;
}

}  // namespace vantorel::TrayIcon
