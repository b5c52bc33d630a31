#include "app/PlatformFallback.h"

#include "base/Log.h"
#include "platform/Relaunch.h"

#include <QStringList>

namespace vantorel {
namespace {

// A message handler is a plain function: it finds its fallback here. Only the main thread
// makes the QApplication, and only while it does is this set.
PlatformFallback* active = nullptr;

}  // namespace

PlatformFallback::PlatformFallback(const char* argv0) : argv0_(argv0) {
  active = this;
  previous_ = qInstallMessageHandler(&PlatformFallback::handle);
}

PlatformFallback::~PlatformFallback() {
  qInstallMessageHandler(previous_);
  active = nullptr;
  for (const Held& h : held_) {
    QByteArray category = h.category.toUtf8();
    QMessageLogContext context(nullptr, 0, nullptr, category.constData());
    if (previous_)
      previous_(h.type, context, h.text);
    else
      Log::warning(category.toStdString() + ": " + h.text.toStdString());
  }
}

QString PlatformFallback::explanation(const std::vector<QString>& warnings) {
  QStringList reasons;
  for (const QString& w : warnings) reasons << w.trimmed();
  if (reasons.isEmpty()) reasons << QStringLiteral("no Qt platform plugin could start");
  return QStringLiteral("Vantorel can't open windows here (%1), so it runs in the terminal.")
      .arg(reasons.join(QStringLiteral("; ")));
}

void PlatformFallback::handle(QtMsgType type, const QMessageLogContext& context,
                              const QString& text) {
  if (type != QtFatalMsg) {
    active->held_.push_back({type, QString::fromUtf8(context.category), text});
    return;
  }
  std::vector<QString> warnings;
  for (const Held& h : active->held_)
    if (h.type == QtWarningMsg || h.type == QtCriticalMsg) warnings.push_back(h.text);
  Log::warning(explanation(warnings).toStdString());
  relaunch(active->argv0_, {"--headless"});
  // The console could not be started either: Qt ends the process as it would have.
  Log::error(text.toStdString());
}

}  // namespace vantorel
