// The desktop front end over AppState: the tray icon with its menu, and the Vantorel window.
#pragma once

#include "app/AppState.h"
#include "app/MenuContent.h"
#include "app/VantorelWindow.h"
#include "base/Runtime.h"
#include "platform/TrayHostWatch.h"
#include "store/Store.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {

class VantorelApp : public QObject {
 public:
  explicit VantorelApp(AppState& s);

  // Starts the tray application: ignores SIGPIPE, makes the QApplication on the first of
  // platforms (a Qt list, "wayland;xcb") that starts, shows the icon and starts
  // an AppState of its own, with a server on executors, once the event loop runs. Returns when the
  // loop ends. When no platform starts, the process becomes the console agent.
  static int run(int argc, char** argv, const std::string& platforms, Executors& executors,
                 Store& store);

  // The icon of every window: the installed theme's, else the compiled-in copy.
  static QIcon windowIcon();

  // Ends the process at once: running Claude Code children are killed, open connections are
  // not waited for, the folders of terminal scripts that never ran are removed.
  [[noreturn]] static void quit();

  QMenu& menu() { return menu_; }

  // Shows the Vantorel window, made on first use, in front, and refreshes what it shows.
  void showWindow();
  // The window once shown; null before.
  VantorelWindow* window() { return window_.get(); }

  // Where a left click on the icon cannot open a menu at the icon (Wayland gives a client no
  // position on the screen), it opens the window instead.
  static bool menuOpensAtIcon(const QString& platformName);

  // Whether the icon is in a tray now, or will be once the tray that Qt is waiting for (on
  // X11) starts.
  bool iconShown() const { return tray_ != nullptr; }

 private:
  void scheduleRedraw();
  void redraw();
  void showIcon();
  void makeIcon();
  void drawIcon(const AppSnapshot& now);
  void onTrayHostAppeared();
  void activated(QSystemTrayIcon::ActivationReason reason);
  void menuClosed();

  static constexpr std::chrono::minutes kMenuOpenLimit{2};

  AppState& s_;
  QMenu menu_;
  QMenu sites_;
  // Made only once a tray can take it: Qt picks the tray protocol when the first icon is made.
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<TrayHostWatch> trayHosts_;
  MenuActions actions_;
  std::unique_ptr<VantorelWindow> window_;
  std::optional<AppSnapshot> drawn_;
  bool redrawPending_ = false;
  bool menuOpen_ = false;
  QTimer menuOpenLimit_;
  bool sitesPending_ = false;  // site rows to add or remove once the menu has closed
};

}  // namespace vantorel
