// The login item of a Linux desktop: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<application id>.desktop (default ~/.config/autostart/…).
#pragma once

#include "platform/LoginItem.h"

#include <optional>
#include <string>

namespace vantorel::LoginItem {

// The PATH a desktop session starts autostart entries with (systemd's default for user
// managers). An installed program found there is started by name, so the entry survives its
// reinstallation elsewhere on that PATH.
inline constexpr const char* kStandardPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string entryPath();

// enabled() for the entry, or the one that versions before 0.2 wrote (vantorel.desktop): not
// switched off (Hidden=true or X-GNOME-Autostart-enabled=false) and the program its Exec names
// exists and may be run. A bare program name is looked up in searchPath.
bool enabledWith(const std::string& searchPath);

// Writes the entry that starts program (an absolute path): by its name when it is the program
// of that name found first on searchPath, else by its path, with a comment saying so. Replaces
// any entry there was, and the one of versions before 0.2.
std::optional<std::string> enable(const std::string& program, const std::string& searchPath);

// The Exec value that starts program, quoted as desktop entries require.
std::string execValue(const std::string& program);

}  // namespace vantorel::LoginItem
