// The terminal emulators a Linux desktop may have, and the command line that runs a script in
// the first one found.
#pragma once

#include "platform/TerminalEmulator.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::TerminalEmulator {

// The emulators tried after $TERMINAL, in order.
inline const std::vector<std::string> kCandidates = {"xdg-terminal-exec", "x-terminal-emulator",
                                                     "gnome-terminal",    "konsole",
                                                     "xfce4-terminal",    "kitty",
                                                     "alacritty",         "xterm"};

// Finds an executable by name (on PATH) or by path; nothing when there is none.
using Finder = std::function<std::optional<std::string>(const std::string& nameOrPath)>;
std::optional<std::string> findOnPath(const std::string& nameOrPath);

// The command line that runs script in the first emulator found: $TERMINAL (terminal, when
// set) first, then kCandidates. Empty when none is found.
std::vector<std::string> command(const std::string& script,
                                 const std::optional<std::string>& terminal,
                                 const Finder& find = findOnPath);

}  // namespace vantorel::TerminalEmulator
