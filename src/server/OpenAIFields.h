// What OpenAI's Chat Completions and Responses APIs read and answer alike: attachments given as
// data: URLs, the format of the answer, the tool choice, and the token counts of a run.
#pragma once

#include "claude/Prompt.h"
#include "claude/Tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

// "base[i]", the path of a list's item in the errors.
std::string indexed(const std::string& base, std::size_t i);

// The picture of a "data:" URL of base64 data; any other URL is refused, nothing is fetched.
// The data is moved out of url.
PromptImage imageOfURL(std::string& url, const std::string& param);

// Adds the file that an object at "at" gives as "file_data", a "data:" URL, and "filename" to
// the turn: a picture when its bytes are one (whatever type the URL names), else a PDF, or a
// text file of any text/ type. The data is moved out of the object.
void addFile(PromptTurn& turn, nlohmann::json& file, const std::string& at);

// Adds what one call of a tool gave back to the conversation: results in a row make one turn.
void addResult(std::vector<PromptTurn>& turns, ToolResult result);

// Which of the two APIs reads a member: where they differ, chat nests what the Responses API
// gives flat (a format's schema, a named tool choice's name).
enum class OpenAIApi { chat, responses };

// The schema an answer format asks for: none for "text" (or no format), any JSON object for
// "json_object", the given schema for "json_schema" (chat's under "json_schema"). param names
// the format ("response_format", "text.format").
std::optional<std::string> schemaOfFormat(const nlohmann::json* format, const std::string& param,
                                          OpenAIApi api);

// Reads the body's tool_choice ("none", "auto", "required" or a function by name, where the
// name is chat's {"function": {"name"}} or the Responses API's {"name"}) and
// parallel_tool_calls, and offers the prompt the tools by them.
void offerOpenAITools(const nlohmann::json& body, Prompt& prompt, std::vector<PromptTool> tools,
                      OpenAIApi api);

// Claude Code's usage as OpenAI counts it: every input token counts as an input token, the
// cached ones also as cached.
struct TokenCounts {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
};
TokenCounts tokenCountsOf(const nlohmann::json* claudeUsage);

// The part of a run's whole text ("text" of its "done" data) that its deltas did not stream:
// text given only in the result still reaches a stream.
std::string unstreamedText(const nlohmann::json& done, const std::string& streamed);

}  // namespace vantorel
