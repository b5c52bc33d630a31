#include "server/OpenAIResponses.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "server/Dialect.h"
#include "server/OpenAIFields.h"
#include "server/Tools.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

// Tools the API runs on its own side, which Claude Code cannot offer here. Clients send some by
// default, so they are left out rather than refused.
bool isHostedTool(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kHosted = {
      "file_search",          "code_interpreter",
      "computer_use_preview", "computer",
      "image_generation",     "mcp",
      "local_shell",          "shell"};
  return type.starts_with("web_search") ||
         std::find(kHosted.begin(), kHosted.end(), type) != kHosted.end();
}

// What needs a response kept from an earlier call, or a call left running: nothing is kept.
void refuseStateful(const json& body) {
  if (isGiven(member(body, "previous_response_id"))) {
    refuse("previous_response_id",
           "previous_response_id is not supported: nothing is stored, so give the whole "
           "conversation in input.");
  }
  if (isGiven(member(body, "conversation"))) {
    refuse("conversation",
           "conversation is not supported: nothing is stored, so give the whole conversation in "
           "input.");
  }
  if (flagOf(body, "background", "background")) {
    refuse("background", "background is not supported: answers come while the request is open.");
  }
  if (isGiven(member(body, "prompt"))) {
    refuse("prompt", "Stored prompts are not supported: give instructions and input.");
  }
}

std::string textOf(const json& value, const std::string& param) {
  if (!value.is_string()) refuse(param, param + " must be a string.");
  return value.get<std::string>();
}

// The content of a message: a string or a list of parts. Images and files only in the user's.
PromptTurn turnOf(json& content, const std::string& param, PromptTurn::Role role,
                  bool attachmentsAllowed) {
  PromptTurn turn;
  turn.role = role;
  if (content.is_string()) {
    turn.text = std::move(content.get_ref<std::string&>());
    return turn;
  }
  if (!content.is_array()) refuse(param, "content must be a string or a list of content parts.");
  for (std::size_t i = 0; i < content.size(); ++i) {
    json& part = content[i];
    const std::string at = indexed(param, i);
    const json* type = part.is_object() ? member(part, "type") : nullptr;
    if (!type || !type->is_string()) refuse(at + ".type", "A content part needs a type.");
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "input_text" || kind == "output_text" || kind == "refusal") {
      const char* name = kind == "refusal" ? "refusal" : "text";
      const json* text = member(part, name);
      appendText(turn.text, textOf(text ? *text : json(), at + "." + name));
    } else if (kind == "input_image" || kind == "input_file") {
      if (!attachmentsAllowed) refuse(at, "Only user messages may carry images and files.");
      if (kind == "input_file") {
        addFile(turn, part, at);
        continue;
      }
      auto url = part.find("image_url");
      if (url == part.end() || !url->is_string()) {
        refuse(at + ".image_url",
               "Images must be given as image_url, a data: URL; nothing is "
               "fetched or uploaded.");
      }
      turn.images.push_back(imageOfURL(url->get_ref<std::string&>(), at + ".image_url"));
    } else {
      refuse(at + ".type", "Content parts of type " + kind + " are not supported.");
    }
  }
  return turn;
}

// The app's name of a tool, joined with its namespace where it has one.
std::string appToolName(const json& item, const std::string& at) {
  std::string name = toolNameOf(member(item, "name"), at + ".name");
  if (const json* space = member(item, "namespace"); isGiven(space)) {
    return toolNameOf(space, at + ".namespace") + std::string(kNamespaceJoin) + name;
  }
  return name;
}

// The turn that takes an assistant's calls: the assistant turn just before, or a new one.
PromptTurn& assistantTurn(std::vector<PromptTurn>& turns) {
  if (turns.empty() || turns.back().role != PromptTurn::Role::assistant) {
    turns.push_back({PromptTurn::Role::assistant, {}, {}});
  }
  return turns.back();
}

// What a call gave back.
void addOutput(std::vector<PromptTurn>& turns, json& item, const std::string& at) {
  const json* id = member(item, "call_id");
  if (!id || !id->is_string()) {
    refuse(at + ".call_id", "A function_call_output needs the call_id of its call.");
  }
  auto output = item.find("output");
  if (output == item.end()) refuse(at + ".output", "A function_call_output needs an output.");
  addResult(turns, {id->get<std::string>(),
                    turnOf(*output, at + ".output", PromptTurn::Role::user, false).text, false});
}

void readItem(json& item, const std::string& at, Prompt& prompt, std::vector<PromptTurn>& turns) {
  if (!item.is_object()) refuse(at, "An input item must be an object.");
  const json* type = member(item, "type");
  if (isGiven(type) && !type->is_string()) refuse(at + ".type", "type must be a string.");
  // A message may leave out its type.
  const std::string kind = isGiven(type) ? type->get<std::string>() : "message";
  if (kind == "message") {
    const json* role = member(item, "role");
    auto content = item.find("content");
    if (!role || !role->is_string()) refuse(at + ".role", "A message needs a role.");
    if (content == item.end()) refuse(at + ".content", "A message needs content.");
    const std::string param = at + ".content";
    if (*role == "system" || *role == "developer") {
      appendText(prompt.system, turnOf(*content, param, PromptTurn::Role::user, false).text);
    } else if (*role == "user") {
      turns.push_back(turnOf(*content, param, PromptTurn::Role::user, true));
    } else if (*role == "assistant") {
      turns.push_back(turnOf(*content, param, PromptTurn::Role::assistant, false));
    } else {
      refuse(at + ".role", "Messages of role " + role->get<std::string>() + " are not supported.");
    }
  } else if (kind == "function_call") {
    const json* id = member(item, "call_id");
    if (!id || !id->is_string()) refuse(at + ".call_id", "A function_call needs a call_id.");
    auto arguments = item.find("arguments");
    if (arguments == item.end() || !arguments->is_string()) {
      refuse(at + ".arguments", "arguments must be a string.");
    }
    std::string name = appToolName(item, at);
    assistantTurn(turns).calls.push_back(
        {id->get<std::string>(), std::move(name),
         compactArguments(std::move(arguments->get_ref<std::string&>()))});
  } else if (kind == "function_call_output") {
    addOutput(turns, item, at);
  } else {
    refuse(at + ".type", "Input items of type " + kind + " are not supported.");
  }
}

// input: a string (one user message) or a list of items.
std::vector<PromptTurn> turnsOf(json& body, Prompt& prompt) {
  auto input = body.find("input");
  if (input == body.end() || input->is_null()) refuse("input", "input is required.");
  std::vector<PromptTurn> turns;
  if (input->is_string()) {
    turns.push_back({PromptTurn::Role::user, std::move(input->get_ref<std::string&>()), {}});
    return turns;
  }
  if (!input->is_array() || input->empty()) {
    refuse("input", "input must be a string or a non-empty list of items.");
  }
  for (std::size_t i = 0; i < input->size(); ++i) {
    readItem((*input)[i], indexed("input", i), prompt, turns);
  }
  return turns;
}

// tools: functions, alone or grouped in namespaces; hosted tools are left out.
std::vector<PromptTool> toolsOf(const json& body, ToolNamespaces& namespaces) {
  std::vector<PromptTool> tools;
  const json* given = member(body, "tools");
  if (!isGiven(given)) return tools;
  if (!given->is_array()) refuse("tools", "tools must be a list of tools.");
  for (std::size_t i = 0; i < given->size(); ++i) {
    const json& tool = (*given)[i];
    const std::string at = indexed("tools", i);
    const json* type = tool.is_object() ? member(tool, "type") : nullptr;
    if (!type || !type->is_string()) refuse(at + ".type", "A tool needs a type.");
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "function") {
      addTool(tools, toolOf(tool, "parameters", at), at, "tools");
    } else if (kind == "namespace") {
      const std::string space = toolNameOf(member(tool, "name"), at + ".name");
      const json* grouped = member(tool, "tools");
      if (!grouped || !grouped->is_array()) {
        refuse(at + ".tools", "A namespace needs a list of tools.");
      }
      for (std::size_t j = 0; j < grouped->size(); ++j) {
        const json& function = (*grouped)[j];
        const std::string inner = indexed(at + ".tools", j);
        const json* innerType = function.is_object() ? member(function, "type") : nullptr;
        if (!innerType || *innerType != "function") {
          refuse(inner + ".type", "The tools of a namespace must be of type function.");
        }
        PromptTool offered = toolOf(function, "parameters", inner);
        NamespacedName named{space, offered.name};
        offered.name = space + std::string(kNamespaceJoin) + offered.name;
        namespaces[offered.name] = std::move(named);
        addTool(tools, std::move(offered), inner, "tools");
      }
    } else if (!isHostedTool(kind)) {
      refuse(at + ".type", "Tools of type " + kind + " are not supported: give functions.");
    }
  }
  return tools;
}

json usageOf(const json* claudeUsage) {
  const TokenCounts counts = tokenCountsOf(claudeUsage);
  return {{"input_tokens", counts.input},
          {"input_tokens_details", {{"cached_tokens", counts.cached}}},
          {"output_tokens", counts.output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", counts.input + counts.output}};
}

json textPart(std::string text) {
  return {{"type", "output_text"},
          {"text", std::move(text)},
          {"annotations", json::array()},
          {"logprobs", json::array()}};
}

json messageItem(const std::string& id, std::string_view status, json content) {
  return {{"id", id},
          {"type", "message"},
          {"status", status},
          {"role", "assistant"},
          {"content", std::move(content)}};
}

}  // namespace

OpenAIResponsesCall openAIResponsesCallOf(json& body) {
  refuseStateful(body);
  OpenAIResponsesCall call;
  if (const json* instructions = member(body, "instructions"); isGiven(instructions)) {
    call.prompt.system = textOf(*instructions, "instructions");
  }
  takeTurns(call.prompt, turnsOf(body, call.prompt), "input");
  call.prompt.model = apiModelOf(body);
  if (const json* text = member(body, "text"); isGiven(text)) {
    if (!text->is_object()) refuse("text", "text must be an object.");
    call.prompt.schema =
        schemaOfFormat(member(*text, "format"), "text.format", OpenAIApi::responses);
  }
  offerOpenAITools(body, call.prompt, toolsOf(body, call.namespaces), OpenAIApi::responses);
  call.stream = flagOf(body, "stream", "stream");
  return call;
}

OpenAIResponsesWriter::OpenAIResponsesWriter(std::string id, std::int64_t createdAt,
                                             std::string model, ToolNamespaces namespaces)
    : id_(std::move(id)),
      createdAt_(createdAt),
      model_(std::move(model)),
      namespaces_(std::move(namespaces)) {}

json OpenAIResponsesWriter::response(std::string_view status, const json* usage) const {
  return {{"id", id_},
          {"object", "response"},
          {"created_at", createdAt_},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"model", model_},
          {"output", output_},
          {"parallel_tool_calls", true},
          {"tool_choice", "auto"},
          {"tools", json::array()},
          {"store", false},
          {"metadata", json::object()},
          {"usage", usage ? usageOf(usage) : json(nullptr)}};
}

std::string OpenAIResponsesWriter::send(std::string_view type, json data) {
  data["type"] = type;
  data["sequence_number"] = sequence_++;
  return sseEvent(type, J::value(data));
}

json OpenAIResponsesWriter::callItem(const ToolCall& call, std::string_view status) const {
  json item = {{"id", "fc_" + call.id}, {"type", "function_call"}, {"status", status},
               {"call_id", call.id},    {"name", call.name},       {"arguments", call.arguments}};
  if (auto named = namespaces_.find(call.name); named != namespaces_.end()) {
    item["name"] = named->second.name;
    item["namespace"] = named->second.space;
  }
  return item;
}

std::string OpenAIResponsesWriter::openMessage() {
  if (!messageId_.empty()) return {};
  messageId_ = answerId("msg_");
  messageText_.clear();
  std::string out = send("response.output_item.added",
                         {{"output_index", output_.size()},
                          {"item", messageItem(messageId_, "in_progress", json::array())}});
  out += send("response.content_part.added", {{"item_id", messageId_},
                                              {"output_index", output_.size()},
                                              {"content_index", 0},
                                              {"part", textPart("")}});
  return out;
}

std::string OpenAIResponsesWriter::textDelta(const std::string& text) {
  std::string out = openMessage();
  messageText_ += text;
  streamed_ += text;
  out += send("response.output_text.delta", {{"item_id", messageId_},
                                             {"output_index", output_.size()},
                                             {"content_index", 0},
                                             {"delta", text},
                                             {"logprobs", json::array()}});
  return out;
}

std::string OpenAIResponsesWriter::closeMessage() {
  if (messageId_.empty()) return {};
  const std::size_t index = output_.size();
  std::string out = send("response.output_text.done", {{"item_id", messageId_},
                                                       {"output_index", index},
                                                       {"content_index", 0},
                                                       {"text", messageText_},
                                                       {"logprobs", json::array()}});
  out += send("response.content_part.done", {{"item_id", messageId_},
                                             {"output_index", index},
                                             {"content_index", 0},
                                             {"part", textPart(messageText_)}});
  json item = messageItem(messageId_, "completed", json::array({textPart(messageText_)}));
  output_.push_back(item);
  out += send("response.output_item.done", {{"output_index", index}, {"item", std::move(item)}});
  messageId_.clear();
  return out;
}

std::string OpenAIResponsesWriter::opening() {
  std::string out = send("response.created", {{"response", response("in_progress", nullptr)}});
  out += send("response.in_progress", {{"response", response("in_progress", nullptr)}});
  return out;
}

std::string OpenAIResponsesWriter::event(std::string_view name, const json& data) {
  if (name == "delta") {
    const json* text = member(data, "text");
    if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return {};
    return textDelta(text->get<std::string>());
  }
  if (name == "tool_calls") {
    std::string out = closeMessage();
    for (const auto& call : callsIn(data, "calls")) {
      const std::size_t index = output_.size();
      json added = callItem(call, "in_progress");
      added["arguments"] = "";
      out += send("response.output_item.added", {{"output_index", index}, {"item", added}});
      const json ids = {{"item_id", added["id"]}, {"output_index", index}};
      json delta = ids;
      delta["delta"] = call.arguments;
      out += send("response.function_call_arguments.delta", std::move(delta));
      json done = ids;
      done["arguments"] = call.arguments;
      out += send("response.function_call_arguments.done", std::move(done));
      json item = callItem(call, "completed");
      output_.push_back(item);
      out +=
          send("response.output_item.done", {{"output_index", index}, {"item", std::move(item)}});
    }
    return out;
  }
  if (name == "done") {
    std::string out;
    if (auto rest = unstreamedText(data, streamed_); !rest.empty()) out += textDelta(rest);
    // An answer of nothing is still one message, of no text.
    if (output_.empty()) out += openMessage();
    out += closeMessage();
    out += send("response.completed", {{"response", response("completed", member(data, "usage"))}});
    return out;
  }
  if (name == "error") {
    const HTTPError error = runError(data);
    json failed = response("failed", nullptr);
    failed["error"] = {{"code", error.code}, {"message", error.message}};
    std::string out = send("response.failed", {{"response", std::move(failed)}});
    // The official clients end a stream with an error when an event carries an "error" member.
    json body = json::parse(errorBody(Dialect::openAI, error));
    body["code"] = error.code;
    body["message"] = error.message;
    body["param"] = nullptr;
    out += send("error", std::move(body));
    return out;
  }
  return {};
}

std::string OpenAIResponsesWriter::single(const json& done) {
  const json* text = member(done, "text");
  const auto calls = callsIn(done, "toolCalls");
  std::string whole = text && text->is_string() ? text->get<std::string>() : std::string();
  // An answer that only calls tools has no message.
  if (!whole.empty() || calls.empty()) {
    output_.push_back(
        messageItem(answerId("msg_"), "completed", json::array({textPart(std::move(whole))})));
  }
  for (const auto& call : calls) output_.push_back(callItem(call, "completed"));
  return J::value(response("completed", member(done, "usage")));
}

}  // namespace vantorel
