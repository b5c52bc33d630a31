#include "server/Dialect.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"
#include "server/AnthropicMessages.h"
#include "server/Checks.h"

#include <algorithm>
#include <array>
#include <random>
#include <regex>
#include <utility>

namespace vantorel {
namespace {

std::string_view openAIType(int status) {
  switch (status) {
    case 400:
    case 404:
    case 413:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 429:
      return "rate_limit_error";
    default:
      return "server_error";
  }
}

std::string_view anthropicType(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 504:
      return "timeout_error";
    default:
      return "api_error";
  }
}

J::Value paramOf(const HTTPError& error) {
  return error.param.empty() ? J::Value(nullptr) : J::Value(error.param);
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The first twelve bytes of checked base64 of at least sixteen characters.
std::array<unsigned char, 12> firstBytes(std::string_view s) {
  std::array<unsigned char, 12> bytes{};
  for (std::size_t group = 0; group < 4; ++group) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      auto digit = kBase64.find(s[group * 4 + i]);
      value = value << 6 | (digit == std::string_view::npos ? 0 : static_cast<unsigned>(digit));
    }
    bytes[group * 3] = static_cast<unsigned char>(value >> 16);
    bytes[group * 3 + 1] = static_cast<unsigned char>(value >> 8);
    bytes[group * 3 + 2] = static_cast<unsigned char>(value);
  }
  return bytes;
}

bool startsWith(const std::array<unsigned char, 12>& bytes, std::size_t at,
                std::string_view magic) {
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, unsigned char b) { return static_cast<unsigned char>(m) == b; });
}

// Whether the picture's signature is the one of its media type.
bool hasSignature(std::string_view mediaType, const std::array<unsigned char, 12>& bytes) {
  if (mediaType == "image/png") return startsWith(bytes, 0, "\x89PNG\r\n\x1a\n");
  if (mediaType == "image/jpeg") return startsWith(bytes, 0, "\xff\xd8\xff");
  if (mediaType == "image/gif") return startsWith(bytes, 0, "GIF8");
  return startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WEBP");  // image/webp
}

// The bytes of checked base64.
std::string decodeBase64(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size() / 4 * 3);
  unsigned value = 0;
  int bits = 0;
  for (char c : s) {
    const auto digit = kBase64.find(c);
    if (digit == std::string_view::npos) break;  // the padding
    value = (value << 6 | static_cast<unsigned>(digit)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(value >> bits & 0xff);
    }
  }
  return bytes;
}

}  // namespace

std::string errorBody(Dialect dialect, const HTTPError& error) {
  switch (dialect) {
    case Dialect::native:
      return "{\"error\":" + J::object({{"code", error.code}, {"message", error.message}}) + "}";
    case Dialect::openAI:
      return "{\"error\":" +
             J::object({{"message", error.message},
                        {"type", openAIType(error.status)},
                        {"code", error.code},
                        {"param", paramOf(error)}}) +
             "}";
    case Dialect::anthropic: {
      // That API names the member at fault at the start of the message.
      J::Value body = {
          {"type", anthropicType(error.status)},
          {"message", error.param.empty() ? error.message : error.param + ": " + error.message}};
      // The clients act on this one code of the API's own, read from the details.
      if (error.code == kThreadNotFound) body["details"] = {{"error_code", error.code}};
      return J::object({{"type", "error"}, {"error", std::move(body)}});
    }
    case Dialect::models:
      break;
  }
  return J::object({{"type", "error"},
                    {"error",
                     {{"type", anthropicType(error.status)},
                      {"message", error.message},
                      {"code", error.code},
                      {"param", paramOf(error)}}}});
}

std::string errorHeaders(Dialect dialect, const HTTPError& error) {
  std::string lines;
  std::string exposed;
  if (error.retryAfter > 0) {
    lines += "Retry-After: " + std::to_string(error.retryAfter) + "\r\n";
    exposed = "Retry-After";
  }
  if (dialect != Dialect::native && error.status >= 500) {
    lines += "x-should-retry: false\r\n";
    exposed += exposed.empty() ? "x-should-retry" : ", x-should-retry";
  }
  if (!exposed.empty()) lines += "Access-Control-Expose-Headers: " + exposed + "\r\n";
  return lines;
}

void refuse(std::string param, std::string message) {
  throw HTTPError(400, "bad_request", std::move(message), std::move(param));
}

bool flagOf(const nlohmann::json& object, const char* name, const std::string& param) {
  const auto* value = member(object, name);
  if (!isGiven(value)) return false;
  if (!value->is_boolean()) refuse(param, param + " must be true or false.");
  return value->get<bool>();
}

nlohmann::json& messagesOf(nlohmann::json& body) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    refuse("messages", "messages must be a non-empty array.");
  }
  return *messages;
}

void appendText(std::string& to, const std::string& text) {
  if (!to.empty() && !text.empty()) to += "\n\n";
  to += text;
}

void takeTurns(Prompt& prompt, std::vector<PromptTurn> turns, const std::string& param) {
  if (turns.empty() || turns.back().role != PromptTurn::Role::user) {
    refuse(param, "The last message must come from the user.");
  }
  PromptTurn last = std::move(turns.back());
  turns.pop_back();
  if (last.text.empty() && last.images.empty() && last.documents.empty() && last.results.empty()) {
    refuse(param, "The last user message is empty.");
  }
  prompt.text = std::move(last.text);
  prompt.images = std::move(last.images);
  prompt.documents = std::move(last.documents);
  prompt.results = std::move(last.results);
  prompt.earlier = std::move(turns);
}

HTTPError runError(const nlohmann::json& data) {
  const auto* code = member(data, "code");
  const auto* message = member(data, "message");
  std::string codeText = code && code->is_string() ? code->get<std::string>() : "claude_failed";
  std::string text =
      message && message->is_string() ? message->get<std::string>() : "Claude Code failed.";
  // Claude Code stood in for the model's API and failed, or gave no answer in time; or the
  // user stopped the run, which asking again would only start anew.
  int status = codeText == "timeout" ? 504 : codeText == "stopped" ? 503 : 502;
  return HTTPError(status, std::move(codeText), std::move(text));
}

std::optional<std::string> apiModelOf(const nlohmann::json& body) {
  static const std::regex kModel("[a-z0-9][a-z0-9._-]{0,63}");
  const auto* model = member(body, "model");
  if (!model || model->is_null()) return std::nullopt;
  if (model->is_string() && std::regex_match(model->get_ref<const std::string&>(), kModel)) {
    return model->get<std::string>();
  }
  throw HTTPError(400, "bad_request",
                  "model must be haiku, sonnet, opus or a model id of lower-case letters, digits, "
                  "'.', '_' and '-'.",
                  "model");
}

PromptImage imageOf(std::string mediaType, std::string base64, const std::string& param) {
  for (char& c : mediaType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!isImageType(mediaType)) {
    throw HTTPError(400, "bad_request", "Images must be PNG, JPEG, GIF or WebP.", param);
  }
  if (base64.size() < 16 || !isBase64(base64)) {
    throw HTTPError(400, "bad_request", "Image data must be base64.", param);
  }
  if (!hasSignature(mediaType, firstBytes(base64))) {
    throw HTTPError(400, "bad_request", "Image data is not a picture of type " + mediaType + ".",
                    param);
  }
  return {std::move(mediaType), std::move(base64)};
}

std::optional<std::string> pictureTypeOf(std::string_view base64) {
  if (base64.size() < 16 || !isBase64(base64)) return std::nullopt;
  const auto bytes = firstBytes(base64);
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    if (hasSignature(type, bytes)) return std::string(type);
  }
  return std::nullopt;
}

PromptDocument pdfOf(std::string base64, std::string title, const std::string& param) {
  if (!isBase64(base64)) refuse(param, "PDF data must be base64.");
  return {PromptDocument::Kind::pdf, std::move(base64), std::move(title)};
}

PromptDocument textFileOf(std::string_view base64, std::string title, const std::string& param) {
  if (!isBase64(base64)) refuse(param, "File data must be base64.");
  std::string text = decodeBase64(base64);
  if (!Text::isValidUTF8(text)) refuse(param, "A text file must be UTF-8 text.");
  return {PromptDocument::Kind::text, std::move(text), std::move(title)};
}

std::string answerId(std::string_view prefix) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id(prefix);
  for (int i = 0; i < 24; ++i) id += kHex[random() % 16];
  return id;
}

}  // namespace vantorel
