// Per-user preferences. On Linux: the [General] section of
// $XDG_CONFIG_HOME/vantorel/settings.ini (default ~/.config/vantorel/settings.ini).
#pragma once

#include <optional>
#include <string>

namespace vantorel::Preferences {

std::string settingsPath();

// The preference as text, or nothing when it is not set (or the file cannot be read).
std::optional<std::string> text(const std::string& key);

// The preference as an integer; 0 when it is not set or not a whole decimal number.
long long integer(const std::string& key);

}  // namespace vantorel::Preferences
