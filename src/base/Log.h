// The program's one logger: every line the agent reports goes out here, stamped with the time
// and its level, so that the console, a log file and the tests read one format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantorel::Log {

enum class Level { info, warning, error };

// "2026-01-31T09:15:02.345Z info Paired Notes (https://notes.example)\n": the time in UTC to
// the millisecond, the level, then the line as given.
std::string format(Level level, std::string_view line, std::chrono::system_clock::time_point at);

// Writes one formatted line to standard error in a single write, so that the lines of several
// threads never interleave.
void write(Level level, std::string_view line);

inline void info(std::string_view line) {
  write(Level::info, line);
}
inline void warning(std::string_view line) {
  write(Level::warning, line);
}
inline void error(std::string_view line) {
  write(Level::error, line);
}

}  // namespace vantorel::Log
