// The members of a /v1/ask request, each checked against its limit, and the checks of a
// structured answer's schema and of images that the API routes share. A failing check throws
// the HTTPError its request is answered with.
#pragma once

#include "claude/Prompt.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// The members of an ask request.
struct AskFields {
  std::string prompt;
  std::string system;  // empty when not given
  std::optional<std::string> model;
  std::vector<PromptTurn> earlier;    // "messages", oldest first
  std::vector<PromptImage> images;    // of the prompt
  std::optional<std::string> schema;  // compact JSON text; none: a text answer
};
// Takes the body by value: its texts and images are moved out, not copied.
AskFields askFieldsOf(nlohmann::json body);

// The largest JSON Schema a request may give for a structured answer, as compact JSON text. It
// goes on Claude Code's command line, where the kernel takes at most 128 KB in one argument.
inline constexpr std::size_t kMaxSchemaBytes = 64 * 1024;

// The JSON Schema of a structured answer as compact JSON text: a JSON object that describes an
// object (Claude Code gives its structured output as one), at most kMaxSchemaBytes. param
// names the request member in the error ("schema", "response_format.json_schema.schema", …).
std::string schemaOf(const nlohmann::json& schema, const std::string& param);

// The media types an image may have.
bool isImageType(std::string_view mediaType);
// Standard base64 with its padding, nothing else (no line breaks or spaces); not empty.
bool isBase64(std::string_view data);

}  // namespace vantorel
