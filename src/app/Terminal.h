// Turns a few shell commands into an executable script and opens it in a terminal window.
#pragma once

#include <string>

namespace vantorel::Terminal {

inline constexpr const char* kScriptName = "Vantorel.command";

// Writes script into a fresh directory vantorel-<UUID> (mode 0700) under tmpDir (default: the
// temporary directory) as kScriptName (mode 0755), between first lines for bash, which remove
// that directory as the script starts, and a last line that waits for Return. Returns the
// file's path. Failures are silent.
std::string write(const std::string& script, const std::string& tmpDir = {});

// A script written, and whether a terminal window was opened to run it.
struct Launch {
  std::string script;
  bool opened = false;
};

// Removes the directories that write() made in this process and that are still there: the
// scripts that never started (no terminal was found, or it failed). For the desktop's Quit.
void removeUnrun();

// write(), then opens the file in the user's terminal emulator; opened is false when no
// emulator is installed or it could not be started.
Launch run(const std::string& script);

}  // namespace vantorel::Terminal
