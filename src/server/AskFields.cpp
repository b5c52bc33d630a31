#include "server/AskFields.h"

#include "base/Ascii.h"
#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"
#include "http/HTTPError.h"

#include <utility>

namespace vantorel {
namespace {

constexpr std::size_t kMaxPrompt = 100000;  // UTF-16 code units
constexpr std::size_t kMaxSystem = 20000;

std::string promptOf(const nlohmann::json& body) {
  const auto* prompt = member(body, "prompt");
  if (prompt && prompt->is_string()) {
    const auto& text = prompt->get_ref<const std::string&>();
    auto units = Text::utf16Length(text);
    if (units >= 1 && units <= kMaxPrompt) return text;
  }
  throw HTTPError(400, "bad_request",
                  "prompt must be 1-" + std::to_string(kMaxPrompt) + " characters.");
}

std::string systemOf(const nlohmann::json& body) {
  const auto* system = member(body, "system");
  if (!isGiven(system)) return {};
  if (system->is_string()) {
    const auto& text = system->get_ref<const std::string&>();
    if (Text::utf16Length(text) <= kMaxSystem) return text;
  }
  throw HTTPError(
      400, "bad_request",
      "system must be a string of at most " + std::to_string(kMaxSystem) + " characters.");
}

std::optional<std::string> modelOf(const nlohmann::json& body) {
  const auto* model = member(body, "model");
  if (!isGiven(model)) return std::nullopt;
  if (model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    if (name == "haiku" || name == "sonnet" || name == "opus") return name;
  }
  throw HTTPError(400, "bad_request", "model must be haiku, sonnet or opus.");
}

constexpr std::size_t kMaxTurnUnits = kMaxPrompt;  // each earlier turn, like the prompt
constexpr std::size_t kMaxImages = 20;

std::string at(const char* list, std::size_t index, const char* member) {
  return std::string(list) + "[" + std::to_string(index) + "]." + member;
}

std::vector<PromptTurn> earlierOf(nlohmann::json& body) {
  auto it = body.find("messages");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) throw HTTPError(400, "bad_request", "messages must be a list of turns.");
  std::vector<PromptTurn> turns;
  turns.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto& entry = (*it)[i];
    const auto* role = entry.is_object() ? member(entry, "role") : nullptr;
    if (!role || (*role != "user" && *role != "assistant")) {
      throw HTTPError(400, "bad_request",
                      at("messages", i, "role") + " must be user or assistant.");
    }
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_string() ||
        Text::utf16Length(content->get_ref<const std::string&>()) > kMaxTurnUnits) {
      throw HTTPError(400, "bad_request",
                      at("messages", i, "content") + " must be a string of at most " +
                          std::to_string(kMaxTurnUnits) + " characters.");
    }
    PromptTurn turn;
    turn.role = *role == "user" ? PromptTurn::Role::user : PromptTurn::Role::assistant;
    turn.text = std::move(content->get_ref<std::string&>());
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<PromptImage> imagesOf(nlohmann::json& body) {
  auto it = body.find("images");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) throw HTTPError(400, "bad_request", "images must be a list of images.");
  if (it->size() > kMaxImages) {
    throw HTTPError(400, "bad_request",
                    "images must hold at most " + std::to_string(kMaxImages) + " images.");
  }
  std::vector<PromptImage> images;
  images.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto& entry = (*it)[i];
    const auto* type = entry.is_object() ? member(entry, "mediaType") : nullptr;
    if (!type || !type->is_string() || !isImageType(type->get_ref<const std::string&>())) {
      throw HTTPError(400, "bad_request",
                      at("images", i, "mediaType") +
                          " must be image/png, image/jpeg, image/gif or image/webp.");
    }
    auto data = entry.find("data");
    if (data == entry.end() || !data->is_string() ||
        !isBase64(data->get_ref<const std::string&>())) {
      throw HTTPError(400, "bad_request", at("images", i, "data") + " must be base64 data.");
    }
    images.push_back({type->get<std::string>(), std::move(data->get_ref<std::string&>())});
  }
  return images;
}

}  // namespace

std::string schemaOf(const nlohmann::json& schema, const std::string& param) {
  static const std::string kLimit = std::to_string(kMaxSchemaBytes / 1024) + " KB";
  if (!schema.is_object()) {
    throw HTTPError(400, "bad_request",
                    "schema must be a JSON Schema object of at most " + kLimit + ".", param);
  }
  if (const auto* type = member(schema, "type"); type && *type != "object") {
    throw HTTPError(400, "bad_request",
                    "schema must describe an object (type \"object\"): Claude Code gives its "
                    "structured output as one.",
                    param);
  }
  std::string text = J::value(schema);
  if (text.size() > kMaxSchemaBytes) {
    throw HTTPError(400, "bad_request",
                    "schema must be a JSON Schema object of at most " + kLimit + ".", param);
  }
  return text;
}

AskFields askFieldsOf(nlohmann::json body) {
  AskFields fields{promptOf(body), systemOf(body), modelOf(body), {}, {}, std::nullopt};
  fields.earlier = earlierOf(body);
  fields.images = imagesOf(body);
  if (const auto* schema = member(body, "schema"); isGiven(schema)) {
    fields.schema = schemaOf(*schema, "schema");
  }
  return fields;
}

bool isImageType(std::string_view mediaType) {
  return mediaType == "image/png" || mediaType == "image/jpeg" || mediaType == "image/gif" ||
         mediaType == "image/webp";
}

bool isBase64(std::string_view data) {
  if (data.empty() || data.size() % 4 != 0) return false;
  std::size_t end = data.size();
  if (data[end - 1] == '=') --end;
  if (data[end - 1] == '=') --end;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = data[i];
    if (!Ascii::isLetter(c) && !Ascii::isDigit(c) && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

}  // namespace vantorel
