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

// What a run answers: text, or a value of the JSON Schema it was given. A structured run gives
// no "delta" events (the model's prose is not the answer); its "done" carries the value as
// "structured" and its compact JSON text as "text", and a result without a value ends it with
// kNoStructuredOutput.
enum class RunOutput { text, structured };

inline constexpr std::string_view kNoStructuredOutput =
    "Claude Code gave no structured output: the model answered without a value of the schema.";

// One line of the run's standard output, without its line feed, in any bytes. Lines that are
// blank, not JSON objects with a string "type", or of a type that carries nothing give none.
std::optional<RunEvent> translateLine(std::string_view line, RunOutput output = RunOutput::text);

// Whether the line answers the control request requestId, and how: true for
// {"type":"control_response","response":{"subtype":"success","request_id":requestId,…}},
// false for any other subtype (an error); none for every other line.
std::optional<bool> controlAnswer(std::string_view line, std::string_view requestId);

}  // namespace vantorel
