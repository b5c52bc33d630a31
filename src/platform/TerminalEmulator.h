// Opens an executable script in a new window of the user's terminal.
#pragma once

#include <string>

namespace vantorel::TerminalEmulator {

// Starts the script in the user's terminal, detached from this process. False when no terminal
// was found or it could not be started.
bool open(const std::string& script);

}  // namespace vantorel::TerminalEmulator
