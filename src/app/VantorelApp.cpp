#include "app/VantorelApp.h"
#include "app/InstanceChannel.h"
#include "app/PlatformFallback.h"
#include "app/Terminal.h"
#include "app/TrayIcon.h"
#include "base/Log.h"
#include "platform/Shutdown.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>

#include <csignal>
#include <vector>

namespace vantorel {

VantorelApp::VantorelApp(AppState& state) : s_(state) {
  actions_.tryAgain = [this] { s_.restartServer(); };
  actions_.installClaude = [this] { s_.installClaude(); };
  actions_.signIn = [this] { s_.signIn(); };
  actions_.disconnect = [this](const PairingInfo& p) { s_.disconnect(p); };
  actions_.disconnectAll = [this] { s_.disconnectAll(); };
  actions_.setLoginItem = [this](bool on) { s_.setLoginItem(on); };
  actions_.quit = [] { quit(); };
  actions_.stop = [this] { s_.stopRuns(); };
  actions_.openWindow = [this] { showWindow(); };
  // While a tray shows the menu, its rows change only in place; what else changed is drawn
  // once it has closed. A tray that never says so is taken to have closed it after a while.
  connect(&menu_, &QMenu::aboutToShow, this, [this] {
    menuOpen_ = true;
    menuOpenLimit_.start();
    // A menu drawn by the tray is never shown as a widget, which AppState watches for.
    s_.refresh();
  });
  connect(&menu_, &QMenu::aboutToHide, this, &VantorelApp::menuClosed);
  menuOpenLimit_.setSingleShot(true);
  menuOpenLimit_.setInterval(kMenuOpenLimit);
  connect(&menuOpenLimit_, &QTimer::timeout, this, &VantorelApp::menuClosed);

  for (auto signal :
       {&AppState::serverChanged, &AppState::claudeInstalledChanged, &AppState::loggedInChanged,
        &AppState::claudePathChanged, &AppState::checkedChanged, &AppState::pairingsChanged,
        &AppState::loginItemChanged, &AppState::activityChanged})
    connect(&s_, signal, this, &VantorelApp::scheduleRedraw);

  redraw();
  trayHosts_ = TrayHostWatch::create([this] { onTrayHostAppeared(); });
  showIcon();
}

bool VantorelApp::menuOpensAtIcon(const QString& platformName) {
  return !platformName.startsWith(QStringLiteral("wayland"));
}

// A left click opens the same menu as a right click, or the window where a menu would open
// far from the icon (or, under a tiling compositor, as a full-screen window of its own). The
// right click's menu is shown by the tray itself.
void VantorelApp::activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  if (!menuOpensAtIcon(QGuiApplication::platformName())) {
    showWindow();
    return;
  }
  // Below the icon where the tray tells where it is, else at the pointer.
  QRect icon = tray_->geometry();
  menu_.popup(icon.isValid() ? icon.bottomLeft() : QCursor::pos());
}

void VantorelApp::showWindow() {
  if (!window_) {
    window_ = std::make_unique<VantorelWindow>(actions_);
    window_->draw(s_.snapshot());
  }
  // A minimized window comes back as it was; show() alone leaves it minimized.
  if (window_->isMinimized())
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
  // As a menu that opens does: what the window shows is brought up to date.
  s_.refresh();
}

void VantorelApp::showIcon() {
  // On X11 Qt falls back to the older XEmbed tray, and itself waits for one to start.
  if (trayHosts_->hostPresent() || QGuiApplication::platformName() == QStringLiteral("xcb"))
    makeIcon();
  if (tray_ && QSystemTrayIcon::isSystemTrayAvailable()) return;
  Log::warning("No system tray is available; the Vantorel icon will appear when one starts.");
  // Without a tray the window is the only way to see and manage the agent.
  showWindow();
}

void VantorelApp::makeIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(&menu_);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, &VantorelApp::activated);
  if (drawn_) drawIcon(*drawn_);
  tray_->show();
}

// Only the first tray host needs this: Qt itself announces an icon it made again to a tray
// watcher that restarts (a panel that restarts is usually both watcher and host).
void VantorelApp::onTrayHostAppeared() {
  if (!tray_) makeIcon();
}

// Several fields change together; the menu is rebuilt once, after the action that changed
// them has returned, so a row is never deleted while it is being chosen.
void VantorelApp::scheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(this, &VantorelApp::redraw, Qt::QueuedConnection);
}

void VantorelApp::menuClosed() {
  menuOpen_ = false;
  menuOpenLimit_.stop();
  if (!sitesPending_) return;
  drawn_.reset();
  scheduleRedraw();
}

void VantorelApp::redraw() {
  redrawPending_ = false;
  const AppSnapshot& now = s_.snapshot();
  if (drawn_ == now) return;
  drawn_ = now;
  MenuContent::fill(menu_, sites_, now, actions_, menuOpen_);
  sitesPending_ = MenuContent::sitesChangeShape(sites_, now);
  if (window_) window_->draw(now);
  if (tray_) drawIcon(now);
}

void VantorelApp::drawIcon(const AppSnapshot& now) {
  tray_->setIcon(TrayIcon::icon(TrayIcon::stateOf(now)));
  tray_->setToolTip(TrayIcon::toolTip(now));
}

QIcon VantorelApp::windowIcon() {
  return QIcon::fromTheme(QStringLiteral(VANTOREL_APP_ID),
                          QIcon(QStringLiteral(":/vantorel/icon.svg")));
}

void VantorelApp::quit() {
  // Scripts already running removed their own folders; the rest would stay in /tmp.
  Terminal::removeUnrun();
  Shutdown::quit();
}

int VantorelApp::run(int argc, char** argv, const std::string& platforms, Executors& executors,
                     Store& store) {
  // A peer that goes away mid-send must fail the send, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Qt's own choice would be the session type's platform alone, and its absence an abort.
  std::vector<char*> args(argv, argv + argc);
  std::string platformOption = "-platform";
  std::string platformList = platforms;
  args.insert(args.begin() + 1, {platformOption.data(), platformList.data()});
  int argCount = static_cast<int>(args.size());
  args.push_back(nullptr);
  std::optional<PlatformFallback> fallback(std::in_place, argv[0]);
  QApplication app(argCount, args.data());
  fallback.reset();
  QApplication::setApplicationName(QStringLiteral("Vantorel"));
  // Wayland compositors find the launcher, and with it the icon, by this name.
  QApplication::setDesktopFileName(QStringLiteral(VANTOREL_APP_ID));
  QApplication::setWindowIcon(windowIcon());
  // The icon lives on after every dialog has closed.
  QApplication::setQuitOnLastWindowClosed(false);
  // Before the server starts: a second launch must not reach the port.
  InstanceChannel instance;
  if (auto status = instance.claimOrHandOver()) return *status;
  AppState::Services services;
  services.server = VantorelServer::create(executors, store);
  AppState state(std::move(services));
  VantorelApp shell(state);
  instance.setCommand("show", [&shell](const std::vector<std::string>&) {
    shell.showWindow();
    return std::string("ok");
  });
  instance.takeStop(state.httpServer().activity());
  QTimer::singleShot(0, &state, [&state] { state.start(); });
  return app.exec();
}

}  // namespace vantorel
