#include "app/Snapshot.h"

#include "app/ShownText.h"

namespace vantorel {

bool AppSnapshot::ready() const {
  return server.kind == ServerStatus::Kind::running && claudeInstalled && loggedIn;
}

bool AppSnapshot::answering() const {
  return !active.empty() && server.kind == ServerStatus::Kind::running;
}

QString AppSnapshot::activityLine() const {
  if (active.empty()) return {};
  if (active.size() > 1) return QStringLiteral("%1 answers running").arg(active.size());
  return QStringLiteral("Answering for ") + shownText(QString::fromStdString(active[0].appName)) +
         QStringLiteral(" (") + shownText(QString::fromStdString(active[0].origin)) +
         QStringLiteral(")\u2026");
}

QString AppSnapshot::statusLine() const {
  switch (server.kind) {
    case ServerStatus::Kind::running:
      return QStringLiteral("Vantorel is running");
    case ServerStatus::Kind::starting:
      return QStringLiteral("Vantorel is starting\u2026");
    case ServerStatus::Kind::portInUse:
      return QStringLiteral("Port %1 is used by another program.").arg(server.port);
    case ServerStatus::Kind::failed:
      return QString::fromStdString(server.message);
  }
  return {};
}

}  // namespace vantorel
