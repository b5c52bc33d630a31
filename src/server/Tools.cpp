#include "server/Tools.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "server/Dialect.h"

#include <algorithm>

namespace vantorel {
namespace {

using nlohmann::json;

std::string kilobytes(std::size_t bytes) {
  return bytes >= 1024 * 1024 ? std::to_string(bytes / (1024 * 1024)) + " MB"
                              : std::to_string(bytes / 1024) + " KB";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The input's schema as compact JSON text. Claude Code refuses the whole list of tools when one
// schema lacks "type": "object", has "properties" that are not an object or "required" that is
// not a list of names, so such a schema is refused here, with the member at fault.
std::string schemaOf(const json* given, const std::string& param) {
  if (!isGiven(given)) return R"({"type":"object","properties":{}})";
  const std::string limit = kilobytes(kMaxToolSchemaBytes);
  if (!given->is_object()) {
    refuse(param, "A tool's input schema must be a JSON Schema object of at most " + limit + ".");
  }
  json schema = *given;
  if (const json* type = member(schema, "type"); !type) {
    schema["type"] = "object";
  } else if (*type != "object") {
    refuse(param + ".type", "A tool's input schema must describe an object (type \"object\").");
  }
  if (const json* properties = member(schema, "properties");
      properties && !properties->is_object()) {
    refuse(param + ".properties", "properties must be an object.");
  }
  if (const json* required = member(schema, "required"); required) {
    if (!required->is_array() || !std::all_of(required->begin(), required->end(),
                                              [](const json& n) { return n.is_string(); })) {
      refuse(param + ".required", "required must be a list of member names.");
    }
  }
  std::string text = J::value(schema);
  if (text.size() > kMaxToolSchemaBytes) {
    refuse(param, "A tool's input schema must be a JSON Schema object of at most " + limit + ".");
  }
  return text;
}

bool offers(const std::vector<PromptTool>& tools, const std::string& name) {
  return std::any_of(tools.begin(), tools.end(),
                     [&](const PromptTool& tool) { return tool.name == name; });
}

}  // namespace

std::string toolNameOf(const json* name, const std::string& param) {
  if (name && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kMaxToolName &&
        std::all_of(text.begin(), text.end(), isNameChar)) {
      return text;
    }
  }
  refuse(param, "A tool's name must be 1-" + std::to_string(kMaxToolName) +
                    " letters, digits, '_' and '-'.");
}

PromptTool toolOf(const json& object, const char* schemaMember, const std::string& at) {
  PromptTool tool;
  tool.name = toolNameOf(member(object, "name"), at + ".name");
  if (const json* description = member(object, "description"); isGiven(description)) {
    if (!description->is_string() ||
        description->get_ref<const std::string&>().size() > kMaxToolDescriptionBytes) {
      refuse(at + ".description", "A tool's description must be a string of at most " +
                                      kilobytes(kMaxToolDescriptionBytes) + ".");
    }
    tool.description = description->get<std::string>();
  }
  tool.schema = schemaOf(member(object, schemaMember), at + "." + schemaMember);
  return tool;
}

void addTool(std::vector<PromptTool>& tools, PromptTool tool, const std::string& at,
             const std::string& param) {
  if (tools.size() == kMaxTools) {
    refuse(param, param + " must hold at most " + std::to_string(kMaxTools) + " tools.");
  }
  if (offers(tools, tool.name)) {
    refuse(at + ".name", "Tool names must be unique: " + tool.name + " is given twice.");
  }
  std::size_t bytes = tool.name.size() + tool.description.size() + tool.schema.size();
  for (const auto& other : tools) {
    bytes += other.name.size() + other.description.size() + other.schema.size();
  }
  if (bytes > kMaxToolsBytes) {
    refuse(param, param + " must take at most " + kilobytes(kMaxToolsBytes) +
                      " together: names, descriptions and schemas.");
  }
  tools.push_back(std::move(tool));
}

void offerTools(Prompt& prompt, std::vector<PromptTool> tools, std::optional<ToolChoice> choice,
                const std::string& param, const std::string& nameParam) {
  if (!choice) return;
  if (choice->mode == ToolChoice::Mode::named && !offers(tools, choice->name)) {
    refuse(nameParam, param + " names no tool of tools: " + choice->name);
  }
  if (choice->mode != ToolChoice::Mode::automatic && tools.empty()) {
    refuse(param, param + " asks for a call, but there are no tools.");
  }
  prompt.tools = std::move(tools);
  prompt.toolChoice = std::move(*choice);
}

std::string compactArguments(std::string arguments) {
  const json parsed = json::parse(arguments, nullptr, false);
  return parsed.is_discarded() ? arguments : J::value(parsed);
}

std::vector<ToolCall> callsIn(const json& data, const char* name) {
  std::vector<ToolCall> calls;
  const json* list = data.is_object() ? member(data, name) : nullptr;
  if (!list || !list->is_array()) return calls;
  auto text = [](const json& call, const char* key) {
    const json* value = member(call, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  for (const json& call : *list) {
    if (!call.is_object()) continue;
    calls.push_back({text(call, "id"), text(call, "name"), text(call, "arguments")});
  }
  return calls;
}

}  // namespace vantorel
