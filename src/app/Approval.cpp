#include "app/Approval.h"

#include "app/ShownText.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vantorel::Approval {

std::chrono::milliseconds configuredAnswerDelay() {
  const char* env = std::getenv("VANTOREL_ANSWER_DELAY_MS");
  if (!env || !*env) return kAnswerDelay;
  std::string_view text(env);
  unsigned ms = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size()) return kAnswerDelay;
  return std::min(std::chrono::milliseconds(ms), kAnswerDelay);  // shorter only
}

QString displayName(const QString& appName) {
  QList<uint> scalars = shownText(appName).toUcs4();
  if (scalars.size() > kNameLimit) scalars.resize(kNameLimit);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), scalars.size());
}

QString message(const QString& appName) {
  return QStringLiteral("Allow \u201C") + displayName(appName) +
         QStringLiteral("\u201D to use your Claude plan?");
}

QString informative(const QString& origin) {
  return shownText(origin) +
         QStringLiteral(
             " wants to send prompts to Claude Code on this computer. Usage counts toward "
             "your Claude plan's limits. Only allow sites you trust.");
}

Alert alert(const QString& appName, const QString& origin, std::chrono::milliseconds timeout,
            std::chrono::milliseconds answerDelay) {
  Alert a;
  a.message = message(appName);
  a.informative = informative(origin);
  a.first = QStringLiteral("Don't Allow");
  a.second = QStringLiteral("Allow");
  a.escapeFirst = true;
  a.stayOnTop = true;
  a.timeout = timeout;
  a.secondDelay = answerDelay;
  return a;
}

}  // namespace vantorel::Approval
