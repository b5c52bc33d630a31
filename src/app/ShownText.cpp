#include "app/ShownText.h"

#include "base/Text.h"

namespace vantorel {

QString shownText(const QString& outside) {
  return QString::fromStdString(Text::withoutControlOrFormat(outside.toStdString()));
}

QString menuText(const QString& outside) {
  return shownText(outside).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace vantorel
