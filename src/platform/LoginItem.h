// Whether Vantorel opens when the user logs in. On Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/vantorel.desktop (default ~/.config/autostart/vantorel.desktop).
#pragma once

#include <optional>
#include <string>

namespace vantorel::LoginItem {

std::string entryPath();

// True when the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool enabled();

// Registers the running executable (on) or removes the entry (off). Returns a human-readable
// description of the failure, or nothing when it worked.
std::optional<std::string> setEnabled(bool on);

// The Exec value that starts program, quoted as desktop entries require.
std::string execValue(const std::string& program);

}  // namespace vantorel::LoginItem
