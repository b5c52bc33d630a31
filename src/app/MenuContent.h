// The tray menu's rows, built from a snapshot of the application state.
#pragma once

#include "app/Snapshot.h"

#include <QMenu>

#include <functional>

namespace vantorel {

struct MenuActions {
  std::function<void()> tryAgain;
  std::function<void()> installClaude;
  std::function<void()> signIn;
  std::function<void(const PairingInfo&)> disconnect;
  std::function<void()> disconnectAll;
  std::function<void(bool)> setLoginItem;
  std::function<void()> quit;
};

namespace MenuContent {

// Replaces the rows of menu and of sites, its "Connected Sites" submenu, with those for s.
void fill(QMenu& menu, QMenu& sites, const AppSnapshot& s, const MenuActions& actions);

}  // namespace MenuContent
}  // namespace vantorel
