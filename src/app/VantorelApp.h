// The tray front end: the icon and its menu over AppState.
#pragma once

#include "app/AppState.h"
#include "app/MenuContent.h"
#include "base/Runtime.h"
#include "store/Store.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <optional>

namespace vantorel {

class VantorelApp : public QObject {
 public:
  explicit VantorelApp(AppState& s);

  // Starts the tray application: ignores SIGPIPE, makes the QApplication, shows the icon and
  // starts AppState::shared(), with a server on executors, once the event loop runs. Returns
  // when the loop ends.
  static int run(int argc, char** argv, Executors& executors, Store& store);

  // The icon of every window: the installed theme's, else the compiled-in copy.
  static QIcon windowIcon();

  // Ends the process at once: running Claude Code children are killed, open connections are
  // not waited for.
  [[noreturn]] static void quit();

  QMenu& menu() { return menu_; }

 private:
  void scheduleRedraw();
  void redraw();
  void showIcon();

  AppState& s_;
  QMenu menu_;
  QMenu sites_;
  QSystemTrayIcon tray_;
  QTimer trayWatch_;
  MenuActions actions_;
  std::optional<AppSnapshot> drawn_;
  bool redrawPending_ = false;
};

}  // namespace vantorel
