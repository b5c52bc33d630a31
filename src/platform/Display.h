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

bool available(const Environment& env = Environment::current());

}  // namespace vantorel::Display
