#include "app/Snapshot.h"

namespace vantorel {

bool AppSnapshot::ready() const {
  return server.kind == ServerStatus::Kind::running && claudeInstalled && loggedIn;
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
