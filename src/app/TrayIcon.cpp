#include "app/TrayIcon.h"

#include "app/MenuContent.h"

namespace vantorel::TrayIcon {

State stateOf(const AppSnapshot& s) {
  return s.ready() ? State::ready : State::warning;
}

QIcon icon(State state) {
  switch (state) {
    case State::ready:
      return QIcon(QStringLiteral(":/vantorel/ready.svg"));
    case State::warning:
      break;
  }
  return QIcon(QStringLiteral(":/vantorel/warning.svg"));
}

QString toolTip(const AppSnapshot& s) {
  if (!s.active.empty()) return s.activityLine();  // a run goes on: the server runs
  if (s.server.kind != ServerStatus::Kind::running || s.ready()) return s.statusLine();
  return MenuContent::claudeRow(s).text;
}

}  // namespace vantorel::TrayIcon
