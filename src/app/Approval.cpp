#include "app/Approval.h"

namespace vantorel::Approval {

QString displayName(const QString& appName) {
  QList<uint> kept;
  for (char32_t c : appName.toUcs4()) {
    bool control = c < 32 || (c >= 127 && c <= 159);
    if (!control) kept.push_back(c);
    if (kept.size() == kNameLimit) break;
  }
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
}

QString message(const QString& appName) {
  return QStringLiteral("Allow \u201C") + displayName(appName) +
         QStringLiteral("\u201D to use your Claude plan?");
}

QString informative(const QString& origin) {
  return origin + QStringLiteral(
                      " wants to send prompts to Claude Code on this computer. Usage counts toward "
                      "your Claude plan's limits. Only allow sites you trust.");
}

Alert alert(const QString& appName, const QString& origin, std::chrono::milliseconds timeout) {
  Alert a;
  a.message = message(appName);
  a.informative = informative(origin);
  a.first = QStringLiteral("Don't Allow");
  a.second = QStringLiteral("Allow");
  a.escapeFirst = true;
  a.stayOnTop = true;
  a.timeout = timeout;
  return a;
}

}  // namespace vantorel::Approval
