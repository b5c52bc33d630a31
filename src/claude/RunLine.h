// The translation of one line of a prompt run's output into an event. Pure: no I/O, so it
// serves unit tests and fuzzing alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// Messages of a run are cut to this many characters.
inline constexpr std::size_t kMessageCharacters = 500;

// An event of a prompt run: its name and its data as JSON text.
struct RunEvent {
  std::string name;  // "delta", "limit", "done" or "error"
  std::string data;
  bool final = false;  // from a "result" line: it ends the run
  bool operator==(const RunEvent&) const = default;
};

// One line of the run's standard output, without its line feed, in any bytes. Lines that are
// blank, not JSON objects with a string "type", or of a type that carries nothing give none.
std::optional<RunEvent> translateLine(std::string_view line);

}  // namespace vantorel
