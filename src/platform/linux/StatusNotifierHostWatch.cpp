#include "platform/linux/StatusNotifierHostWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace vantorel {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kHostRegisteredProperty = QStringLiteral("IsStatusNotifierHostRegistered");
// A watcher that hangs must not hold up the start for long.
constexpr int kStartQueryTimeoutMs = 2'000;

QDBusMessage hostRegisteredQuery() {
  QDBusMessage m = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  m << kWatcherService << kHostRegisteredProperty;
  return m;
}

}  // namespace

StatusNotifierHostWatch::StatusNotifierHostWatch(std::function<void()> onHostAppeared)
    : onHostAppeared_(std::move(onHostAppeared)),
      bus_(QDBusConnection::sessionBus()),
      services_(
          kWatcherService, bus_,
          QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration) {
  if (!bus_.isConnected()) return;
  bus_.connect(kWatcherService, kWatcherPath, kWatcherService,
               QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
  // A watcher that starts may already hold a host (a panel is often both), which it announced
  // before this process could see the service.
  connect(&services_, &QDBusServiceWatcher::serviceRegistered, this,
          &StatusNotifierHostWatch::askWatcher);
  connect(&services_, &QDBusServiceWatcher::serviceUnregistered, this,
          [this] { present_ = false; });
  QDBusMessage reply = bus_.call(hostRegisteredQuery(), QDBus::Block, kStartQueryTimeoutMs);
  present_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
             reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void StatusNotifierHostWatch::hostRegistered() {
  present_ = true;
  onHostAppeared_();
}

void StatusNotifierHostWatch::askWatcher() {
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(hostRegisteredQuery()), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* c) {
    c->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *c;
    if (reply.isValid() && reply.value().variant().toBool()) hostRegistered();
  });
}

std::unique_ptr<TrayHostWatch> TrayHostWatch::create(std::function<void()> onHostAppeared) {
  return std::make_unique<StatusNotifierHostWatch>(std::move(onHostAppeared));
}

}  // namespace vantorel
