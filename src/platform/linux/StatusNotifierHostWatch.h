// StatusNotifierItem trays on the session bus: the watcher service
// org.kde.StatusNotifierWatcher keeps the list of icons, and a host (the panel that draws them)
// registers with it. Qt decides once per process whether to use this protocol, when the first
// tray icon is made, so the icon must not be made before a host is there.
#pragma once

#include "platform/TrayHostWatch.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

namespace vantorel {

class StatusNotifierHostWatch final : public QObject, public TrayHostWatch {
  Q_OBJECT

 public:
  explicit StatusNotifierHostWatch(std::function<void()> onHostAppeared);

  bool hostPresent() const override { return present_; }

 private slots:
  void hostRegistered();

 private:
  void askWatcher();

  std::function<void()> onHostAppeared_;
  QDBusConnection bus_;
  QDBusServiceWatcher services_;
  bool present_ = false;
};

}  // namespace vantorel
