// Whether a graphical display can be reached, asked without opening one: a toolkit that fails
// to open its display ends the process.
#pragma once

#include <string>

namespace vantorel::Display {

// The Qt platforms to start, in the order to try them, as Qt's list ("wayland;xcb"): those whose
// display server answers, the session's own first. A platform the user set for Qt stays alone.
// Empty when no display can be reached.
std::string platforms();

bool available();

}  // namespace vantorel::Display
