#include "server/OpenAIChat.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"
#include "http/HTTPError.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "server/OpenAIFields.h"
#include "server/Tools.h"

#include <utility>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

// The parameters that would change what is asked in ways Claude Code cannot follow.
void refuseUnsupported(const json& body) {
  if (const json* n = member(body, "n"); isGiven(n) && *n != 1) {
    refuse("n", "Only n = 1 is supported: Claude Code gives one answer.");
  }
  if (const json* functions = member(body, "functions");
      isGiven(functions) && !(functions->is_array() && functions->empty())) {
    refuse("functions", "functions is not supported: give them as tools.");
  }
  if (const json* logprobs = member(body, "logprobs"); isGiven(logprobs) && *logprobs != false) {
    refuse("logprobs", "logprobs is not supported.");
  }
  if (const json* top = member(body, "top_logprobs"); isGiven(top) && *top != 0) {
    refuse("top_logprobs", "top_logprobs is not supported.");
  }
}

PromptTurn turnOf(json& content, const std::string& param, PromptTurn::Role role,
                  bool attachmentsAllowed) {
  PromptTurn turn;
  turn.role = role;
  if (content.is_string()) {
    turn.text = std::move(content.get_ref<std::string&>());
    return turn;
  }
  if (content.is_null() && role == PromptTurn::Role::assistant) return turn;
  if (!content.is_array()) refuse(param, "content must be a string or an array of content parts.");
  for (std::size_t i = 0; i < content.size(); ++i) {
    json& part = content[i];
    const std::string at = indexed(param, i);
    const json* type = part.is_object() ? member(part, "type") : nullptr;
    if (!type || !type->is_string()) refuse(at, "A content part needs a type.");
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "text" || kind == "refusal") {
      const json* text = member(part, kind.c_str());
      if (!text || !text->is_string()) refuse(at + "." + kind, kind + " must be a string.");
      appendText(turn.text, text->get_ref<const std::string&>());
    } else if (kind == "image_url") {
      if (!attachmentsAllowed) refuse(at, "Only user messages may carry images.");
      auto image = part.find("image_url");
      json* url = image != part.end() && image->is_object() ? &(*image)["url"] : nullptr;
      if (!url || !url->is_string()) refuse(at + ".image_url", "image_url needs a url.");
      turn.images.push_back(imageOfURL(url->get_ref<std::string&>(), at + ".image_url.url"));
    } else if (kind == "file") {
      if (!attachmentsAllowed) refuse(at, "Only user messages may carry files.");
      auto file = part.find("file");
      if (file == part.end() || !file->is_object()) {
        refuse(at + ".file", "A file part needs a file.");
      }
      addFile(turn, *file, at + ".file");
    } else {
      refuse(at + ".type", "Content parts of type " + kind + " are not supported.");
    }
  }
  return turn;
}

// tools, tool_choice and parallel_tool_calls; tool_choice "none" offers no tools.
void readTools(const json& body, Prompt& prompt) {
  std::vector<PromptTool> tools;
  if (const json* given = member(body, "tools"); isGiven(given)) {
    if (!given->is_array()) refuse("tools", "tools must be a list of tools.");
    for (std::size_t i = 0; i < given->size(); ++i) {
      const json& tool = (*given)[i];
      const std::string at = indexed("tools", i);
      const json* type = tool.is_object() ? member(tool, "type") : nullptr;
      if (!type || *type != "function") refuse(at + ".type", "Tools must be of type function.");
      const json* function = member(tool, "function");
      if (!function || !function->is_object()) {
        refuse(at + ".function", "A function tool needs a function.");
      }
      addTool(tools, toolOf(*function, "parameters", at + ".function"), at + ".function", "tools");
    }
  }
  offerOpenAITools(body, prompt, std::move(tools), OpenAIApi::chat);
}

// An assistant message's tool_calls.
std::vector<ToolCall> callsOf(json& given, const std::string& param) {
  if (!given.is_array()) refuse(param, "tool_calls must be a list of calls.");
  std::vector<ToolCall> calls;
  for (std::size_t i = 0; i < given.size(); ++i) {
    json& call = given[i];
    const std::string at = indexed(param, i);
    const json* id = call.is_object() ? member(call, "id") : nullptr;
    if (!id || !id->is_string()) refuse(at + ".id", "A tool call needs an id.");
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) {
      refuse(at + ".function", "A tool call needs a function.");
    }
    auto arguments = function->find("arguments");
    if (arguments == function->end() || !arguments->is_string()) {
      refuse(at + ".function.arguments", "arguments must be a string.");
    }
    calls.push_back({id->get<std::string>(),
                     toolNameOf(member(*function, "name"), at + ".function.name"),
                     compactArguments(std::move(arguments->get_ref<std::string&>()))});
  }
  return calls;
}

// A tool message: what one call gave back.
void addToolMessage(std::vector<PromptTurn>& turns, json& message, const std::string& at) {
  const json* id = member(message, "tool_call_id");
  if (!id || !id->is_string()) {
    refuse(at + ".tool_call_id", "A tool message needs the tool_call_id of its call.");
  }
  auto content = message.find("content");
  if (content == message.end()) refuse(at + ".content", "A message needs content.");
  addResult(turns, {id->get<std::string>(),
                    turnOf(*content, at + ".content", PromptTurn::Role::user, false).text, false});
}

}  // namespace

OpenAIChatCall openAIChatCallOf(json& body) {
  refuseUnsupported(body);
  OpenAIChatCall call;
  json& messages = messagesOf(body);
  std::vector<PromptTurn> turns;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json& message = messages[i];
    const std::string at = indexed("messages", i);
    const json* role = message.is_object() ? member(message, "role") : nullptr;
    if (!role || !role->is_string()) refuse(at + ".role", "A message needs a role.");
    const auto& name = role->get_ref<const std::string&>();
    auto content = message.find("content");
    const bool calls = name == "assistant" && isGiven(member(message, "tool_calls"));
    if (name == "tool") {
      addToolMessage(turns, message, at);
      continue;
    }
    json none;  // an assistant message that calls tools may leave out its content
    if (content == message.end() && !calls) refuse(at + ".content", "A message needs content.");
    json& given = content == message.end() ? none : *content;
    if (name == "system" || name == "developer") {
      appendText(call.prompt.system,
                 turnOf(given, at + ".content", PromptTurn::Role::user, false).text);
    } else if (name == "user") {
      turns.push_back(turnOf(given, at + ".content", PromptTurn::Role::user, true));
    } else if (name == "assistant") {
      if (isGiven(member(message, "function_call"))) {
        refuse(at + ".function_call", "function_call is not supported: give tool_calls instead.");
      }
      turns.push_back(turnOf(given, at + ".content", PromptTurn::Role::assistant, false));
      if (calls) turns.back().calls = callsOf(message["tool_calls"], at + ".tool_calls");
    } else {
      refuse(at + ".role", "Messages of role " + name + " are not supported.");
    }
  }
  takeTurns(call.prompt, std::move(turns));
  call.prompt.model = apiModelOf(body);
  call.prompt.schema =
      schemaOfFormat(member(body, "response_format"), "response_format", OpenAIApi::chat);
  readTools(body, call.prompt);
  call.stream = flagOf(body, "stream", "stream");
  if (const json* options = member(body, "stream_options"); isGiven(options)) {
    if (!options->is_object()) refuse("stream_options", "stream_options must be an object.");
    call.includeUsage = flagOf(*options, "include_usage", "stream_options.include_usage");
  }
  return call;
}

OpenAIChatWriter::OpenAIChatWriter(std::string id, std::int64_t created, std::string model,
                                   bool includeUsage)
    : id_(std::move(id)),
      created_(created),
      model_(std::move(model)),
      includeUsage_(includeUsage) {}

json OpenAIChatWriter::usageOf(const json& claudeUsage) {
  const TokenCounts counts = tokenCountsOf(&claudeUsage);
  return {{"prompt_tokens", counts.input},
          {"completion_tokens", counts.output},
          {"total_tokens", counts.input + counts.output},
          {"prompt_tokens_details", {{"cached_tokens", counts.cached}}}};
}

std::string OpenAIChatWriter::chunk(json delta, json finishReason) const {
  J::Pairs pairs = {{"id", id_},
                    {"object", "chat.completion.chunk"},
                    {"created", created_},
                    {"model", model_},
                    {"choices", json::array({{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"logprobs", nullptr},
                                              {"finish_reason", std::move(finishReason)}}})}};
  if (includeUsage_) pairs.emplace_back("usage", nullptr);
  return sseData(J::object(pairs));
}

// A call in a message, and in the pieces of a stream: the first with the call's index, id and
// name, then its arguments.
json OpenAIChatWriter::toolCall(const ToolCall& call) {
  return {{"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

std::string OpenAIChatWriter::opening() {
  return chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
}

std::string OpenAIChatWriter::event(std::string_view name, const json& data) {
  if (name == "delta") {
    const json* text = member(data, "text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return {};
    streamed_ += text->get_ref<const std::string&>();
    return chunk({{"content", *text}}, nullptr);
  }
  if (name == "tool_calls") {
    std::string out;
    for (const auto& call : callsIn(data, "calls")) {
      json first = toolCall(call);
      first["index"] = calls_;
      first["function"]["arguments"] = "";
      out += chunk({{"tool_calls", json::array({std::move(first)})}}, nullptr);
      json arguments = {{"index", calls_}, {"function", {{"arguments", call.arguments}}}};
      out += chunk({{"tool_calls", json::array({std::move(arguments)})}}, nullptr);
      ++calls_;
    }
    return out;
  }
  if (name == "done") {
    std::string out;
    if (auto rest = unstreamedText(data, streamed_); !rest.empty()) {
      out += chunk({{"content", std::move(rest)}}, nullptr);
    }
    out += chunk(json::object(), callsIn(data, "toolCalls").empty() ? "stop" : "tool_calls");
    if (includeUsage_) {
      const json* usage = member(data, "usage");
      out += sseData(J::object({{"id", id_},
                                {"object", "chat.completion.chunk"},
                                {"created", created_},
                                {"model", model_},
                                {"choices", json::array()},
                                {"usage", usageOf(usage ? *usage : json())}}));
    }
    out += "data: [DONE]\n\n";
    return out;
  }
  if (name == "error") {
    // The OpenAI clients end a stream with an error when a chunk carries an "error" member.
    return sseData(errorBody(Dialect::openAI, runError(data)));
  }
  return {};
}

std::string OpenAIChatWriter::single(const json& done) {
  const json* text = member(done, "text");
  const json* usage = member(done, "usage");
  const auto calls = callsIn(done, "toolCalls");
  json content = text && text->is_string() ? *text : json("");
  // An answer that only calls tools has no content.
  if (!calls.empty() && content == "") content = nullptr;
  json message = {{"role", "assistant"}, {"content", std::move(content)}, {"refusal", nullptr}};
  if (!calls.empty()) {
    message["tool_calls"] = json::array();
    for (const auto& call : calls) message["tool_calls"].push_back(toolCall(call));
  }
  return J::object(
      {{"id", id_},
       {"object", "chat.completion"},
       {"created", created_},
       {"model", model_},
       {"choices", json::array({{{"index", 0},
                                 {"message", std::move(message)},
                                 {"logprobs", nullptr},
                                 {"finish_reason", calls.empty() ? "stop" : "tool_calls"}}})},
       {"usage", usageOf(usage ? *usage : json())}});
}

}  // namespace vantorel
