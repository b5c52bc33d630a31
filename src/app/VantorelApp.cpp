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

VantorelApp::VantorelApp(AppState& state) : s_(state) {
  actions_.tryAgain = [this] { s_.restartServer(); };
  actions_.installClaude = [this] { s_.installClaude(); };
  actions_.signIn = [this] { s_.signIn(); };
  actions_.disconnect = [this](const PairingInfo& p) { s_.disconnect(p); };
  actions_.disconnectAll = [this] { s_.disconnectAll(); };
  actions_.setLoginItem = [this](bool on) { s_.setLoginItem(on); };
  actions_.quit = [] { quit(); };

  for (auto signal :
       {&AppState::serverChanged, &AppState::claudeInstalledChanged, &AppState::loggedInChanged,
        &AppState::claudePathChanged, &AppState::checkedChanged, &AppState::pairingsChanged,
        &AppState::loginItemChanged})
    connect(&s_, signal, this, &VantorelApp::scheduleRedraw);

  tray_.setContextMenu(&menu_);
  // A left click opens the same menu as a right click.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r != QSystemTrayIcon::Trigger) return;
    // Below the icon where the tray tells where it is, else at the pointer.
    QRect icon = tray_.geometry();
    menu_.popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
  });
  redraw();
  showIcon();
}

void VantorelApp::showIcon() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_.show();
    return;
  }
  std::fprintf(stderr,
               "No system tray is available; the Vantorel icon will appear when one starts.\n");
  trayWatch_.setInterval(kTrayWatchInterval);
  connect(&trayWatch_, &QTimer::timeout, this, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayWatch_.stop();
    tray_.show();
  });
  trayWatch_.start();
}

// Several fields change together; the menu is rebuilt once, after the action that changed
// them has returned, so a row is never deleted while it is being chosen.
void VantorelApp::scheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(this, &VantorelApp::redraw, Qt::QueuedConnection);
}

void VantorelApp::redraw() {
  redrawPending_ = false;
  const AppSnapshot& now = s_.snapshot();
  if (drawn_ == now) return;
  drawn_ = now;
  MenuContent::fill(menu_, sites_, now, actions_);
  tray_.setIcon(QIcon(now.ready() ? QStringLiteral(":/vantorel/ready.svg")
                                  : QStringLiteral(":/vantorel/warning.svg")));
  tray_.setToolTip(QStringLiteral("Vantorel \u2014 ") + now.statusLine());
}

QIcon VantorelApp::windowIcon() {
  return QIcon::fromTheme(QStringLiteral(VANTOREL_APP_ID),
                          QIcon(QStringLiteral(":/vantorel/icon.svg")));
}

void VantorelApp::quit() {
  Shutdown::quit();
}

int VantorelApp::run(int argc, char** argv, Executors& executors, Store& store) {
  // A peer that goes away mid-send must fail the send, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vantorel"));
  // Wayland compositors find the launcher, and with it the icon, by this name.
  QApplication::setDesktopFileName(QStringLiteral(VANTOREL_APP_ID));
  QApplication::setWindowIcon(windowIcon());
  // The icon lives on after every dialog has closed.
  QApplication::setQuitOnLastWindowClosed(false);
  AppState::Services services;
  services.server = VantorelServer::create(executors, store);
  AppState& state = AppState::shared(std::move(services));
  VantorelApp shell(state);
  QTimer::singleShot(0, &state, [&state] { state.start(); });
  return app.exec();
}

}  // namespace vantorel
