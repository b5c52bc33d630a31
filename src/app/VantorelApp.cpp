#include "app/VantorelApp.h"
#include "app/Shutdown.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>

#include <csignal>
#include <cstdio>

namespace vantorel {
namespace {

constexpr std::chrono::milliseconds kTrayWatchInterval{2'000};

}  // namespace

VantorelApp::VantorelApp(AppState& state) : s(state) {
  m_actions.tryAgain = [this] { s.restartServer(); };
  m_actions.installClaude = [this] { s.installClaude(); };
  m_actions.signIn = [this] { s.signIn(); };
  m_actions.disconnect = [this](const PairingInfo& p) { s.disconnect(p); };
  m_actions.disconnectAll = [this] { s.disconnectAll(); };
  m_actions.setLoginItem = [this](bool on) { s.setLoginItem(on); };
  m_actions.quit = [] { quit(); };

  for (auto signal :
       {&AppState::serverChanged, &AppState::claudeInstalledChanged, &AppState::loggedInChanged,
        &AppState::claudePathChanged, &AppState::checkedChanged, &AppState::pairingsChanged,
        &AppState::loginItemChanged})
    connect(&s, signal, this, &VantorelApp::scheduleRedraw);

  m_tray.setContextMenu(&m_menu);
  // A left click opens the same menu as a right click.
  connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r != QSystemTrayIcon::Trigger) return;
    // Below the icon where the tray tells where it is, else at the pointer.
    QRect icon = m_tray.geometry();
    m_menu.popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
  });
  redraw();
  showIcon();
}

void VantorelApp::showIcon() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    m_tray.show();
    return;
  }
  std::fprintf(stderr,
               "No system tray is available; the Vantorel icon will appear when one starts.\n");
  m_trayWatch.setInterval(kTrayWatchInterval);
  connect(&m_trayWatch, &QTimer::timeout, this, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_trayWatch.stop();
    m_tray.show();
  });
  m_trayWatch.start();
}

// Several fields change together; the menu is rebuilt once, after the action that changed
// them has returned, so a row is never deleted while it is being chosen.
void VantorelApp::scheduleRedraw() {
  if (m_redrawPending) return;
  m_redrawPending = true;
  QMetaObject::invokeMethod(this, &VantorelApp::redraw, Qt::QueuedConnection);
}

void VantorelApp::redraw() {
  m_redrawPending = false;
  const AppSnapshot& now = s.snapshot();
  if (m_drawn == now) return;
  m_drawn = now;
  MenuContent::fill(m_menu, m_sites, now, m_actions);
  m_tray.setIcon(QIcon(now.ready() ? QStringLiteral(":/vantorel/ready.svg")
                                   : QStringLiteral(":/vantorel/warning.svg")));
  m_tray.setToolTip(QStringLiteral("Vantorel \u2014 ") + now.statusLine());
}

QIcon VantorelApp::windowIcon() {
  return QIcon::fromTheme(QStringLiteral(VANTOREL_APP_ID),
                          QIcon(QStringLiteral(":/vantorel/icon.svg")));
}

void VantorelApp::quit() {
  Shutdown::quit();
}

int VantorelApp::run(int argc, char** argv) {
  // A peer that goes away mid-send must fail the send, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vantorel"));
  // Wayland compositors find the launcher, and with it the icon, by this name.
  QApplication::setDesktopFileName(QStringLiteral(VANTOREL_APP_ID));
  QApplication::setWindowIcon(windowIcon());
  // The icon lives on after every dialog has closed.
  QApplication::setQuitOnLastWindowClosed(false);
  AppState& state = AppState::shared();
  VantorelApp shell(state);
  QTimer::singleShot(0, &state, [&state] { state.start(); });
  return app.exec();
}

}  // namespace vantorel
