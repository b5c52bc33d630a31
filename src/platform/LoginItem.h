// Whether Vantorel opens when the user logs in. Each system keeps the setting its own way (on
// Linux an XDG autostart entry, see linux/AutostartEntry.h).
#pragma once

#include <optional>
#include <string>

namespace vantorel::LoginItem {

// True when the system would start a program of ours at login: the setting is there, is not
// switched off, and the program it names exists and may be run.
bool enabled();

// Registers the running executable (on) or removes the setting (off). Returns a human-readable
// description of the failure, or nothing when it worked.
std::optional<std::string> setEnabled(bool on);

}  // namespace vantorel::LoginItem
