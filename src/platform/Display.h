// Whether a graphical display can be reached, asked without opening one: a toolkit that fails
// to open its display ends the process.
#pragma once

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

// The Qt platforms to start, in the order to try them: those whose display server answers,
// the session's own first (Wayland when WAYLAND_DISPLAY names a live socket, then X11, which
// may be Xwayland), as Qt's list "wayland;xcb". A platform set in QT_QPA_PLATFORM is the
// user's choice and stays alone. Empty when no display can be reached.
std::string platforms(const Environment& env = Environment::current());

bool available(const Environment& env = Environment::current());

}  // namespace vantorel::Display
