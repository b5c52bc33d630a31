// The variables that say which display servers a Linux session has: Wayland's socket in the
// runtime directory, X11's display, and the platform set for Qt.
#pragma once

#include "platform/Display.h"

#include <optional>
#include <string>

namespace vantorel::Display {

struct Environment {
  std::optional<std::string> qpaPlatform;     // QT_QPA_PLATFORM
  std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
  std::optional<std::string> runtimeDir;      // XDG_RUNTIME_DIR
  std::optional<std::string> x11Display;      // DISPLAY
  static Environment current();
};

// Wayland when WAYLAND_DISPLAY names a live socket, then X11, which may be Xwayland. A platform
// set in QT_QPA_PLATFORM is the user's choice and stays alone.
std::string platforms(const Environment& env);

bool available(const Environment& env);

}  // namespace vantorel::Display
