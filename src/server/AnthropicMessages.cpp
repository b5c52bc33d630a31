#include "server/AnthropicMessages.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "http/HTTPError.h"
#include "server/Checks.h"
#include "server/Dialect.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

// Member paths as the Messages API writes them: messages.0.content.1
std::string indexed(const std::string& base, std::size_t i) {
  return base + "." + std::to_string(i);
}

PromptImage imageOfBlock(json& block, const std::string& param) {
  auto source = block.find("source");
  if (source == block.end() || !source->is_object())
    refuse(param + ".source", "An image needs a source.");
  const json* type = member(*source, "type");
  if (!type || *type != "base64") {
    refuse(param + ".source.type", "Images must be base64 sources; nothing is fetched.");
  }
  auto mediaType = source->find("media_type");
  auto data = source->find("data");
  if (mediaType == source->end() || !mediaType->is_string() || data == source->end() ||
      !data->is_string()) {
    refuse(param + ".source", "A base64 image source needs media_type and data.");
  }
  return imageOf(mediaType->get<std::string>(), std::move(data->get_ref<std::string&>()),
                 param + ".source");
}

// A document block: a base64 PDF or a text source; nothing is fetched.
PromptDocument documentOfBlock(json& block, const std::string& param) {
  auto source = block.find("source");
  if (source == block.end() || !source->is_object()) {
    refuse(param + ".source", "A document needs a source.");
  }
  const json* title = member(block, "title");
  std::string name = title && title->is_string() ? title->get<std::string>() : std::string();
  const json* type = member(*source, "type");
  if (!type || (*type != "base64" && *type != "text")) {
    refuse(param + ".source.type",
           "Documents must be base64 PDFs or text sources; nothing is fetched.");
  }
  auto data = source->find("data");
  if (data == source->end() || !data->is_string()) {
    refuse(param + ".source.data", "A document source needs its data as a string.");
  }
  std::string& bytes = data->get_ref<std::string&>();
  const json* mediaType = member(*source, "media_type");
  if (*type == "base64") {
    if (!mediaType || *mediaType != "application/pdf") {
      refuse(param + ".source.media_type", "Base64 documents must be PDFs (application/pdf).");
    }
    return pdfOf(std::move(bytes), std::move(name), param + ".source.data");
  }
  if (isGiven(mediaType) && *mediaType != "text/plain") {
    refuse(param + ".source.media_type", "Text documents must be text/plain.");
  }
  return {PromptDocument::Kind::text, std::move(bytes), std::move(name)};
}

PromptTurn turnOf(json& content, const std::string& param, PromptTurn::Role role) {
  PromptTurn turn;
  turn.role = role;
  if (content.is_string()) {
    turn.text = std::move(content.get_ref<std::string&>());
    return turn;
  }
  if (!content.is_array()) refuse(param, "content must be a string or an array of content blocks.");
  for (std::size_t i = 0; i < content.size(); ++i) {
    json& block = content[i];
    const std::string at = indexed(param, i);
    const json* type = block.is_object() ? member(block, "type") : nullptr;
    if (!type || !type->is_string()) refuse(at + ".type", "A content block needs a type.");
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
      const json* text = member(block, "text");
      if (!text || !text->is_string()) refuse(at + ".text", "text must be a string.");
      appendText(turn.text, text->get_ref<const std::string&>());
    } else if (kind == "image" && role == PromptTurn::Role::user) {
      turn.images.push_back(imageOfBlock(block, at));
    } else if (kind == "image") {
      refuse(at, "Only user messages may carry images.");
    } else if (kind == "document" && role == PromptTurn::Role::user) {
      turn.documents.push_back(documentOfBlock(block, at));
    } else if (kind == "document") {
      refuse(at, "Only user messages may carry documents.");
    } else {
      refuse(at + ".type", "Content blocks of type " + kind + " are not supported.");
    }
  }
  return turn;
}

std::string systemOf(json& body) {
  auto system = body.find("system");
  if (system == body.end() || system->is_null()) return {};
  if (system->is_string()) return std::move(system->get_ref<std::string&>());
  if (!system->is_array()) refuse("system", "system must be a string or an array of text blocks.");
  std::string text;
  for (std::size_t i = 0; i < system->size(); ++i) {
    const json& block = (*system)[i];
    const json* type = block.is_object() ? member(block, "type") : nullptr;
    const json* piece = block.is_object() ? member(block, "text") : nullptr;
    if (!type || *type != "text" || !piece || !piece->is_string()) {
      refuse(indexed("system", i), "system blocks must be text blocks.");
    }
    appendText(text, piece->get_ref<const std::string&>());
  }
  return text;
}

// output_config.format, or the earlier beta's output_format: a value of the given schema.
std::optional<std::string> schemaOfFormat(const json& body) {
  std::string param = "output_config.format";
  const json* format = nullptr;
  if (const json* config = member(body, "output_config"); isGiven(config)) {
    if (!config->is_object()) refuse("output_config", "output_config must be an object.");
    format = member(*config, "format");
  }
  if (!isGiven(format)) {
    param = "output_format";
    format = member(body, "output_format");
  }
  if (!isGiven(format)) return std::nullopt;
  const json* type = format->is_object() ? member(*format, "type") : nullptr;
  if (!type || *type != "json_schema") refuse(param + ".type", "type must be json_schema.");
  const json* schema = member(*format, "schema");
  if (!schema) refuse(param + ".schema", "json_schema needs a schema.");
  return schemaOf(*schema, param + ".schema");
}

}  // namespace

AnthropicCall anthropicCallOf(json& body) {
  if (const json* tools = member(body, "tools");
      isGiven(tools) && !(tools->is_array() && tools->empty())) {
    refuse("tools", "tools are not supported: Claude Code runs without tools.");
  }
  AnthropicCall call;
  call.prompt.system = systemOf(body);
  json& messages = messagesOf(body);
  std::vector<PromptTurn> turns;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json& message = messages[i];
    const std::string at = indexed("messages", i);
    const json* role = message.is_object() ? member(message, "role") : nullptr;
    if (!role || (*role != "user" && *role != "assistant")) {
      refuse(at + ".role", "role must be user or assistant.");
    }
    auto kind = *role == "user" ? PromptTurn::Role::user : PromptTurn::Role::assistant;
    auto content = message.find("content");
    if (content == message.end()) refuse(at + ".content", "A message needs content.");
    turns.push_back(turnOf(*content, at + ".content", kind));
  }
  takeTurns(call.prompt, std::move(turns));
  call.prompt.model = apiModelOf(body);
  call.prompt.schema = schemaOfFormat(body);
  call.stream = flagOf(body, "stream", "stream");
  return call;
}

AnthropicMessagesWriter::AnthropicMessagesWriter(std::string id, std::string model)
    : id_(std::move(id)), model_(std::move(model)) {}

json AnthropicMessagesWriter::usageOf(const json& claudeUsage) {
  json usage = json::object();
  for (const char* name : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                           "output_tokens"}) {
    const json* value = claudeUsage.is_object() ? member(claudeUsage, name) : nullptr;
    usage[name] = value && value->is_number() ? value->get<std::int64_t>() : 0;
  }
  return usage;
}

std::string AnthropicMessagesWriter::textDelta(const std::string& text) const {
  return sseEvent("content_block_delta",
                  J::object({{"type", "content_block_delta"},
                             {"index", 0},
                             {"delta", {{"type", "text_delta"}, {"text", text}}}}));
}

std::string AnthropicMessagesWriter::opening() {
  json message = {{"id", id_},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model_},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", usageOf(json())}};
  return sseEvent("message_start",
                  J::object({{"type", "message_start"}, {"message", std::move(message)}})) +
         sseEvent("content_block_start",
                  J::object({{"type", "content_block_start"},
                             {"index", 0},
                             {"content_block", {{"type", "text"}, {"text", ""}}}}));
}

std::string AnthropicMessagesWriter::event(std::string_view name, const json& data) {
  if (name == "delta") {
    const json* text = member(data, "text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return {};
    streamed_ += text->get_ref<const std::string&>();
    return textDelta(text->get_ref<const std::string&>());
  }
  if (name == "done") {
    std::string out;
    // Text the run gave only in its result (no pieces before) still reaches the stream.
    const json* text = member(data, "text");
    if (text && text->is_string()) {
      const auto& whole = text->get_ref<const std::string&>();
      if (whole.size() > streamed_.size() && whole.starts_with(streamed_)) {
        out += textDelta(whole.substr(streamed_.size()));
      }
    }
    const json* usage = member(data, "usage");
    out +=
        sseEvent("content_block_stop", J::object({{"type", "content_block_stop"}, {"index", 0}}));
    out += sseEvent("message_delta",
                    J::object({{"type", "message_delta"},
                               {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                               {"usage", usageOf(usage ? *usage : json())}}));
    out += sseEvent("message_stop", J::object({{"type", "message_stop"}}));
    return out;
  }
  if (name == "error") {
    // The Anthropic clients end a stream with an error on an "error" event.
    return sseEvent("error", errorBody(Dialect::anthropic, runError(data)));
  }
  return {};
}

std::string AnthropicMessagesWriter::single(const json& done) {
  const json* text = member(done, "text");
  const json* usage = member(done, "usage");
  json block = {{"type", "text"}, {"text", text && text->is_string() ? *text : json("")}};
  return J::object({{"id", id_},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model_},
                    {"content", json::array({std::move(block)})},
                    {"stop_reason", "end_turn"},
                    {"stop_sequence", nullptr},
                    {"usage", usageOf(usage ? *usage : json())}});
}

}  // namespace vantorel
