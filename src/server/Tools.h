// What the OpenAI and Anthropic routes share about tools: the rules and limits every tool of a
// request keeps, and the model's calls as a run gives them. The app runs its tools itself;
// Claude Code only offers them to the model (claude/ToolBridge.h).
#pragma once

#include "claude/Prompt.h"
#include "claude/Tools.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// The tools of one request. A name is what both APIs take: letters, digits, '_' and '-'.
inline constexpr std::size_t kMaxTools = 128;
inline constexpr std::size_t kMaxToolName = 64;
inline constexpr std::size_t kMaxToolDescriptionBytes = 16 * 1024;
// Each tool's input schema as compact JSON text, and all tools together.
inline constexpr std::size_t kMaxToolSchemaBytes = 64 * 1024;
inline constexpr std::size_t kMaxToolsBytes = 1024 * 1024;

// A tool's name by the rule above; param names the request member in the error.
std::string toolNameOf(const nlohmann::json* name, const std::string& param);

// A tool given as the object's "name", "description" (a string, or none) and the input schema
// under schemaMember: a JSON Schema object of type "object", or none for a tool without input.
// at: the object's path in the request ("tools[0].function", "tools.0").
PromptTool toolOf(const nlohmann::json& object, const char* schemaMember, const std::string& at);

// Adds the tool given at "at" to the request's tools, within their number, their size together,
// and with a name no other of them has. param names the list ("tools").
void addTool(std::vector<PromptTool>& tools, PromptTool tool, const std::string& at,
             const std::string& param);

// Gives the prompt the request's tools and how the model is to use them; no choice (tool_choice
// "none") offers none. A named tool must be one of them, and a choice that asks for a call
// needs some. param and nameParam name tool_choice and its tool's name in the errors.
void offerTools(Prompt& prompt, std::vector<PromptTool> tools, std::optional<ToolChoice> choice,
                const std::string& param, const std::string& nameParam);

// Arguments as compact JSON text when they are JSON, else the text as the app gave it.
std::string compactArguments(std::string arguments);

// The model's calls in a run's event data: "calls" of a "tool_calls" event, "toolCalls" of a
// "done"; none when it has none.
std::vector<ToolCall> callsIn(const nlohmann::json& data, const char* member);

}  // namespace vantorel
