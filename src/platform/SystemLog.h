// The operating system's log, for the rare failure that has no other place to go.
#pragma once

#include <string>

namespace vantorel::SystemLog {

// Writes one line verbatim (it is never used as a format).
void write(const std::string& line);

}  // namespace vantorel::SystemLog
