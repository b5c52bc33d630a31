// The tools an app offers the model through a run, the model's calls of them and what the app's
// tools gave back. The app runs its tools itself; nothing of them runs here.
#pragma once

#include <string>
#include <vector>

namespace vantorel {

// A tool the app offers the model.
struct PromptTool {
  std::string name;         // the app's name: letters, digits, '_' and '-'
  std::string description;  // empty: none
  // The JSON Schema of its input, as compact JSON text: an object whose "type" is "object".
  std::string schema;
};

// A call of one of the app's tools by the model.
struct ToolCall {
  std::string id;
  std::string name;       // the app's name of the tool
  std::string arguments;  // JSON text; from a run, the compact text of an object
};

// What one call gave back, as the app reports it.
struct ToolResult {
  std::string callId;
  std::string text;
  bool error = false;  // the app reports the call as failed
};

// How the model is asked to use the tools. Claude Code has no setting that forces a call: any
// and named reach the model as an instruction, which it follows as asked.
struct ToolChoice {
  enum class Mode { automatic, any, named };
  Mode mode = Mode::automatic;
  std::string name;      // the app's name of the tool that named asks for
  bool oneCall = false;  // at most one call in the answer; later ones are left out
};

}  // namespace vantorel
