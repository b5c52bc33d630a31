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
  std::vector<ActiveRun> active;  // the runs going on
  std::vector<RunRecord> recent;  // the last runs that ended, oldest first

  bool operator==(const AppSnapshot&) const = default;

  // The server runs and Claude Code is installed and signed in.
  bool ready() const;
  // Answers are being written while the server runs. (Runs go on after a Try Again has stopped
  // the listener; the problem is what to show then.)
  bool answering() const;
  // The first line of the menu.
  QString statusLine() const;
  // What is being answered: "Answering for My App (http://localhost:5173)…" or "2 answers
  // running"; empty when nothing is.
  QString activityLine() const;
};

}  // namespace vantorel
