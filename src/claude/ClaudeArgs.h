// The command lines of the Claude Code executable.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantorel::ClaudeArgs {

std::vector<std::string> versionProbe();
std::vector<std::string> signInProbe();
// How the prompt reaches Claude Code's standard input: as plain text, or as one stream-json
// user message (a message with images or a conversation's earlier turns).
enum class PromptInput { text, streamJson };

// How far a run goes: until Claude has answered, or no further than the model's first answer.
// An answer that calls the app's tools then ends the run (with a result of subtype
// "error_max_turns") instead of having Claude Code run them.
enum class Turns { any, one };

// systemFile: the file that holds the system text; none for an empty system text. The text
// itself never goes on the command line, which every local user may read. schema: the JSON
// Schema the answer must be a value of ("--json-schema" takes it only inline, so it is on the
// command line); none for a text answer.
std::vector<std::string> promptRun(const std::optional<std::string>& systemFile,
                                   const std::optional<std::string>& model,
                                   PromptInput input = PromptInput::text,
                                   const std::optional<std::string>& schema = std::nullopt,
                                   Turns turns = Turns::any);

}  // namespace vantorel::ClaudeArgs
