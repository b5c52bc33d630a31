#include "server/AnthropicMessages.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "http/HTTPError.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "server/Tools.h"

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

ToolCall callOfBlock(const json& block, const std::string& param) {
  const json* id = member(block, "id");
  if (!id || !id->is_string()) refuse(param + ".id", "A tool_use block needs an id.");
  const json* input = member(block, "input");
  if (!input || !input->is_object()) refuse(param + ".input", "input must be an object.");
  return {id->get<std::string>(), toolNameOf(member(block, "name"), param + ".name"),
          J::value(*input)};
}

// What a call gave back: its text, which is all a result may hold here.
ToolResult resultOfBlock(json& block, const std::string& param) {
  const json* id = member(block, "tool_use_id");
  if (!id || !id->is_string()) {
    refuse(param + ".tool_use_id", "A tool_result block needs the tool_use_id of its call.");
  }
  ToolResult result{id->get<std::string>(), {}, flagOf(block, "is_error", param + ".is_error")};
  auto content = block.find("content");
  if (content == block.end() || content->is_null()) return result;
  if (content->is_string()) {
    result.text = std::move(content->get_ref<std::string&>());
    return result;
  }
  if (!content->is_array()) refuse(param + ".content", "content must be a string or text blocks.");
  for (std::size_t i = 0; i < content->size(); ++i) {
    const json& piece = (*content)[i];
    const json* type = piece.is_object() ? member(piece, "type") : nullptr;
    const json* text = type && *type == "text" ? member(piece, "text") : nullptr;
    if (!text || !text->is_string()) {
      refuse(indexed(param + ".content", i) + ".type", "Tool results may hold text only.");
    }
    appendText(result.text, text->get_ref<const std::string&>());
  }
  return result;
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
    } else if (kind == "tool_use" && role == PromptTurn::Role::assistant) {
      turn.calls.push_back(callOfBlock(block, at));
    } else if (kind == "tool_use") {
      refuse(at, "Only assistant messages may call tools.");
    } else if (kind == "tool_result" && role == PromptTurn::Role::user) {
      turn.results.push_back(resultOfBlock(block, at));
    } else if (kind == "tool_result") {
      refuse(at, "Only user messages may carry tool results.");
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

// tools and tool_choice; tool_choice "none" offers no tools.
void readTools(const json& body, Prompt& prompt) {
  std::vector<PromptTool> tools;
  if (const json* given = member(body, "tools"); isGiven(given)) {
    if (!given->is_array()) refuse("tools", "tools must be a list of tools.");
    for (std::size_t i = 0; i < given->size(); ++i) {
      const json& tool = (*given)[i];
      const std::string at = indexed("tools", i);
      if (!tool.is_object()) refuse(at, "A tool must be an object.");
      if (const json* type = member(tool, "type"); isGiven(type) && *type != "custom") {
        refuse(at + ".type",
               "Only custom tools are supported: the API's own tools (web search, code "
               "execution, bash, …) are not.");
      }
      addTool(tools, toolOf(tool, "input_schema", at), at, "tools");
    }
  }
  std::optional<ToolChoice> choice = ToolChoice{};
  if (const json* given = member(body, "tool_choice"); isGiven(given)) {
    const json* type = given->is_object() ? member(*given, "type") : nullptr;
    if (!type || !type->is_string()) {
      refuse("tool_choice.type", "tool_choice.type must be auto, any, tool or none.");
    }
    if (*type == "any") {
      choice->mode = ToolChoice::Mode::any;
    } else if (*type == "tool") {
      choice->mode = ToolChoice::Mode::named;
      choice->name = toolNameOf(member(*given, "name"), "tool_choice.name");
    } else if (*type != "auto" && *type != "none") {
      refuse("tool_choice.type", "tool_choice.type must be auto, any, tool or none.");
    }
    choice->oneCall =
        flagOf(*given, "disable_parallel_tool_use", "tool_choice.disable_parallel_tool_use");
    if (*type == "none") choice.reset();
  }
  offerTools(prompt, std::move(tools), std::move(choice), "tool_choice", "tool_choice.name");
}

}  // namespace

AnthropicCall anthropicCallOf(json& body) {
  // The message-threads beta: the service keeps the conversation, and a later turn sends only
  // what is new. The agent keeps none, so such a turn is answered as one whose thread is lost;
  // the client then sends the whole conversation again.
  if (const json* thread = member(body, "thread"); isGiven(thread)) {
    const json* type = thread->is_object() ? member(*thread, "type") : nullptr;
    if (type && *type == "continue") {
      throw HTTPError(404, std::string(kThreadNotFound),
                      "Vantorel keeps no conversation: send the whole of it.", "thread");
    }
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
  readTools(body, call.prompt);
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

// The text block opens with the first piece of text; an answer that only calls tools has none.
std::string AnthropicMessagesWriter::textDelta(const std::string& text) {
  std::string out;
  if (!textOpen_) {
    textIndex_ = blocks_++;
    textOpen_ = true;
    out += sseEvent("content_block_start",
                    J::object({{"type", "content_block_start"},
                               {"index", textIndex_},
                               {"content_block", {{"type", "text"}, {"text", ""}}}}));
  }
  if (!text.empty()) {
    out += sseEvent("content_block_delta",
                    J::object({{"type", "content_block_delta"},
                               {"index", textIndex_},
                               {"delta", {{"type", "text_delta"}, {"text", text}}}}));
  }
  return out;
}

std::string AnthropicMessagesWriter::closeText() {
  if (!textOpen_) return {};
  textOpen_ = false;
  return sseEvent("content_block_stop",
                  J::object({{"type", "content_block_stop"}, {"index", textIndex_}}));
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
                  J::object({{"type", "message_start"}, {"message", std::move(message)}}));
}

std::string AnthropicMessagesWriter::event(std::string_view name, const json& data) {
  if (name == "delta") {
    const json* text = member(data, "text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return {};
    streamed_ += text->get_ref<const std::string&>();
    return textDelta(text->get_ref<const std::string&>());
  }
  if (name == "tool_calls") {
    std::string out = closeText();
    for (const auto& call : callsIn(data, "calls")) {
      const int index = blocks_++;
      out += sseEvent("content_block_start", J::object({{"type", "content_block_start"},
                                                        {"index", index},
                                                        {"content_block",
                                                         {{"type", "tool_use"},
                                                          {"id", call.id},
                                                          {"name", call.name},
                                                          {"input", json::object()}}}}));
      out += sseEvent(
          "content_block_delta",
          J::object({{"type", "content_block_delta"},
                     {"index", index},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", call.arguments}}}}));
      out += sseEvent("content_block_stop",
                      J::object({{"type", "content_block_stop"}, {"index", index}}));
    }
    return out;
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
    if (blocks_ == 0) out += textDelta({});  // an empty answer still has its text block
    out += closeText();
    const json* usage = member(data, "usage");
    const bool calls = !callsIn(data, "toolCalls").empty();
    out += sseEvent(
        "message_delta",
        J::object({{"type", "message_delta"},
                   {"delta",
                    {{"stop_reason", calls ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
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
  const auto calls = callsIn(done, "toolCalls");
  json content = json::array();
  const std::string said = text && text->is_string() ? text->get<std::string>() : "";
  // An answer that only calls tools has no text block.
  if (!said.empty() || calls.empty()) content.push_back({{"type", "text"}, {"text", said}});
  for (const auto& call : calls) {
    const json input = json::parse(call.arguments, nullptr, false);
    content.push_back({{"type", "tool_use"},
                       {"id", call.id},
                       {"name", call.name},
                       {"input", input.is_object() ? input : json::object()}});
  }
  return J::object({{"id", id_},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model_},
                    {"content", std::move(content)},
                    {"stop_reason", calls.empty() ? "end_turn" : "tool_use"},
                    {"stop_sequence", nullptr},
                    {"usage", usageOf(usage ? *usage : json())}});
}

}  // namespace vantorel
