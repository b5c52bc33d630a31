// The translation of a prompt run's output, line by line, into events. Pure: no I/O, so it
// serves unit tests and fuzzing alike.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// Messages of a run are cut to this many characters.
inline constexpr std::size_t kMessageCharacters = 500;

class ToolBridge;

// An event of a prompt run: its name and its data as JSON text.
struct RunEvent {
  std::string name;  // "delta", "limit", "tool_calls", "done" or "error"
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

// What one line of the output asks for: an event, and a line to write to Claude Code's
// standard input (the answer to its control request; empty: none).
struct RunStep {
  std::optional<RunEvent> event;
  std::string reply;
  std::optional<RunEvent> catchUp;  // a "delta" that goes before event
};

// The lines of one run's standard output, in order, each without its line feed, in any bytes.
// Lines that are blank, not JSON objects with a string "type", or of a type that carries nothing
// give nothing.
//
// A run that offers the app's tools (through tools, which outlives the reader) also has Claude
// Code's control requests answered, and the model's calls passed on as soon as each is complete:
// "tool_calls" with {"calls":[{"id","name","arguments"}]}, the app's name of the tool and the
// arguments as compact JSON text of an object. The run ends after the model's first answer; when
// that answer calls tools, the final "done" carries them all as "toolCalls" beside the answer's
// text, which is then the text streamed before and between the calls. A call of a tool that
// the app did not offer, or with arguments that are not a JSON object, ends the run with an
// "error" instead (kUnknownTool, kArgumentsNotAnObject).
//
// When the model's stream breaks off, Claude Code asks again (without streaming, or streaming
// anew) and its result is the second answer, while the first one's pieces were passed on. Then
// the new answer's pieces are held back, and the result sends what the pieces so far lack as one
// more "delta" (catchUp) when it begins with them; when it does not, the run ends with
// kStreamNotTheAnswer instead, since what the app was streamed is not the answer.
class RunReader {
 public:
  explicit RunReader(RunOutput output = RunOutput::text, const ToolBridge* tools = nullptr);
  RunStep read(std::string_view line);

 private:
  std::optional<RunEvent> calls(const nlohmann::json& line);
  std::optional<RunEvent> piece(const nlohmann::json& line);
  RunStep settle(const nlohmann::json& line);

  RunOutput output_;
  const ToolBridge* tools_;
  nlohmann::json calls_ = nlohmann::json::array();  // the model's calls so far
  std::string text_;                                // the text streamed so far
  std::string streamed_;                            // every piece passed on, for a text answer
  bool open_ = false;                               // a message began and has not ended
  bool broken_ = false;                             // a message with pieces passed on never ended
};

inline constexpr std::string_view kUnknownTool = "Claude called a tool that was not offered: ";
inline constexpr std::string_view kStreamNotTheAnswer =
    "The model's answer broke off while it was streamed, and Claude Code's second try answered "
    "differently: the text streamed so far is not the answer.";
inline constexpr std::string_view kArgumentsNotAnObject =
    " was called with arguments that are not a JSON object.";

// One line of a run without the app's tools.
std::optional<RunEvent> translateLine(std::string_view line, RunOutput output = RunOutput::text);

// Whether the line answers the control request requestId, and how: true for
// {"type":"control_response","response":{"subtype":"success","request_id":requestId,…}},
// false for any other subtype (an error); none for every other line.
std::optional<bool> controlAnswer(std::string_view line, std::string_view requestId);

}  // namespace vantorel
