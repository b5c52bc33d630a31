// What the routes that speak the OpenAI and Anthropic APIs share: which API a route speaks,
// the error shapes, the model rule, the images they accept and a run's errors as answers.
#pragma once

#include "claude/Prompt.h"
#include "http/EventFraming.h"  // the routes frame their events with it
#include "http/HTTPError.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// The API a route answers in. models serves the clients of both, so its errors carry the
// members each of them reads.
enum class Dialect { native, openAI, anthropic, models };

// The body of an error answer in the route's own shape.
std::string errorBody(Dialect dialect, const HTTPError& error);

// Head lines for an error answer. The SDKs retry 5xx answers by themselves; where waiting
// cannot help (Claude Code missing, a run that failed, which would run again) they are told
// not to. An error that passes once its caller has waited says how long (Retry-After). A
// browser page is allowed to read both.
std::string errorHeaders(Dialect dialect, const HTTPError& error);

// A 400 "bad_request" that names the request member at fault, as both APIs report it.
[[noreturn]] void refuse(std::string param, std::string message);

// An optional true/false member of object; false when not given. param names it in the error.
bool flagOf(const nlohmann::json& object, const char* name, const std::string& param);

// The body's "messages": a non-empty array, or the request is refused.
nlohmann::json& messagesOf(nlohmann::json& body);

// Two texts of one turn or of the system text, a blank line between them.
void appendText(std::string& to, const std::string& text);

// The conversation as the prompt's turns: the last must be the user's and say something (tool
// results count); it becomes the prompt's text, images, documents and results, the others its
// earlier turns. param names the conversation in the errors.
void takeTurns(Prompt& prompt, std::vector<PromptTurn> turns,
               const std::string& param = "messages");

// The answer to a run that ended with an "error" event whose data is {code, message}.
HTTPError runError(const nlohmann::json& data);

// "model": haiku, sonnet, opus or a full model id, each passed to Claude Code as one argument;
// nothing when not given.
std::optional<std::string> apiModelOf(const nlohmann::json& body);

// An image given as base64: media type PNG, JPEG, GIF or WebP, the base64 alphabet, and first
// bytes that are such a picture. param names the request member in the error.
PromptImage imageOf(std::string mediaType, std::string base64, const std::string& param);

// The media type of the picture (PNG, JPEG, GIF or WebP) whose bytes base64 holds, by its
// first bytes; none when it is not one of those.
std::optional<std::string> pictureTypeOf(std::string_view base64);

// A PDF given as base64 data. param names the request member in the error.
PromptDocument pdfOf(std::string base64, std::string title, const std::string& param);

// A text file given as base64 data: its bytes must be UTF-8 text.
PromptDocument textFileOf(std::string_view base64, std::string title, const std::string& param);

// A fresh answer id: prefix, then 24 random hexadecimal digits.
std::string answerId(std::string_view prefix);

}  // namespace vantorel
