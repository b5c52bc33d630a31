// The values the tray menu and icon are drawn from.
#pragma once

#include "server/VantorelServer.h"
#include "store/Store.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace vantorel {

struct AppSnapshot {
  ServerStatus server;
  bool claudeInstalled = false;
  bool loggedIn = false;
  std::optional<std::string> claudePath;
  bool checked = false;
  std::vector<PairingInfo> pairings;
  bool loginItem = false;

  bool operator==(const AppSnapshot&) const = default;

  // The server runs and Claude Code is installed and signed in.
  bool ready() const;
  // The first line of the menu.
  QString statusLine() const;
};

}  // namespace vantorel
