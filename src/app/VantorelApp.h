// The tray front end: the icon and its menu over AppState.
#pragma once

#include "app/AppState.h"
#include "app/MenuContent.h"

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
  // starts AppState::shared() once the event loop runs. Returns when the loop ends.
  static int run(int argc, char** argv);

  // The icon of every window: the installed theme's, else the compiled-in copy.
  static QIcon windowIcon();

  // Ends the process at once: running Claude Code children are killed, open connections are
  // not waited for.
  [[noreturn]] static void quit();

  QMenu& menu() { return m_menu; }

 private:
  void scheduleRedraw();
  void redraw();
  void showIcon();

  AppState& s;
  QMenu m_menu;
  QMenu m_sites;
  QSystemTrayIcon m_tray;
  QTimer m_trayWatch;
  MenuActions m_actions;
  std::optional<AppSnapshot> m_drawn;
  bool m_redrawPending = false;
};

}  // namespace vantorel
