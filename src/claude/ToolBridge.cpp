#include "claude/ToolBridge.h"

#include "base/J.h"
#include "base/JsonMember.h"

#include <set>
#include <utility>

namespace vantorel {
namespace {

using nlohmann::json;

std::string prefix() {
  return "mcp__" + std::string(ToolBridge::kServer) + "__";
}

// What the model reads when Claude Code runs a call anyway (an allow rule of the user's own
// settings lets it reach the server); the run ends right after, and the call goes to the app.
constexpr std::string_view kNotRunHere =
    "This tool is not run here: the call goes to the app that offers the tool, with this answer.";

}  // namespace

ToolBridge::ToolBridge(const std::vector<PromptTool>& tools, ToolChoice choice)
    : choice_(std::move(choice)) {
  const std::size_t room = kMaxOfferedName - prefix().size();
  std::set<std::string> taken;
  for (const auto& tool : tools) {
    if (tool.name.size() <= room) taken.insert(tool.name);
  }
  tools_ = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const PromptTool& tool = tools[i];
    std::string name = tool.name;
    // A shortened name ends in a number that no other listed name has.
    for (std::size_t n = i; name.size() > room; n += tools.size()) {
      const std::string suffix = "_" + std::to_string(n);
      std::string candidate = tool.name.substr(0, room - suffix.size()) + suffix;
      if (taken.insert(candidate).second) name = std::move(candidate);
    }
    if (i > 0) tools_ += ',';
    tools_ += R"({"name":)";
    J::appendString(tools_, name);
    if (!tool.description.empty()) {
      tools_ += R"(,"description":)";
      J::appendString(tools_, tool.description);
    }
    tools_ += R"(,"inputSchema":)";
    tools_ += tool.schema;
    tools_ += '}';
    names_.push_back({tool.name, std::move(name)});
  }
  tools_ += ']';
}

std::string ToolBridge::serversRequest() const {
  const std::string server(kServer);
  return J::object({{"type", "control_request"},
                    {"request_id", kRequestId},
                    {"request",
                     {{"subtype", "mcp_set_servers"},
                      {"servers", {{server, {{"type", "sdk"}, {"name", server}}}}}}}}) +
         "\n";
}

std::string ToolBridge::systemText(const std::string& system) const {
  std::string instruction;
  if (choice_.mode == ToolChoice::Mode::any) {
    instruction = "Answer this message by calling one or more of the tools offered to you.";
  } else if (choice_.mode == ToolChoice::Mode::named) {
    instruction = "Answer this message by calling the tool " + offeredName(choice_.name) + ".";
  }
  if (choice_.oneCall) {
    if (!instruction.empty()) instruction += ' ';
    instruction += "Call at most one tool in your answer.";
  }
  if (instruction.empty()) return system;
  return system.empty() ? instruction : system + "\n\n" + instruction;
}

std::string ToolBridge::reply(const json& request) const {
  const json* id = member(request, "request_id");
  if (!isGiven(id)) return {};
  const json* body = member(request, "request");
  const json* subtype = body && body->is_object() ? member(*body, "subtype") : nullptr;
  const json* server = subtype ? member(*body, "server_name") : nullptr;
  const json* message = subtype ? member(*body, "message") : nullptr;
  if (subtype && *subtype == "mcp_message" && server && server->is_string() &&
      server->get_ref<const std::string&>() == kServer && message && message->is_object()) {
    return R"({"type":"control_response","response":{"subtype":"success","request_id":)" +
           J::value(*id) + R"(,"response":{"mcp_response":)" + mcpResponse(*message) + "}}}\n";
  }
  // Permission prompts, hooks and the like were never asked for by this run.
  return J::object({{"type", "control_response"},
                    {"response",
                     {{"subtype", "error"},
                      {"request_id", *id},
                      {"error", "This run takes no such control request."}}}}) +
         "\n";
}

std::string ToolBridge::mcpResponse(const json& message) const {
  const json* id = member(message, "id");
  // A notification has nothing to answer, but Claude Code waits for a reply to each request.
  if (!isGiven(id)) return R"({"jsonrpc":"2.0","result":{},"id":0})";
  const json* method = member(message, "method");
  const std::string name = method && method->is_string() ? method->get<std::string>() : "";
  std::string result;
  if (name == "initialize") {
    const json* params = member(message, "params");
    const json* version =
        params && params->is_object() ? member(*params, "protocolVersion") : nullptr;
    result = J::object(
        {{"protocolVersion", version && version->is_string() ? *version : json("2025-06-18")},
         {"capabilities", {{"tools", json::object()}}},
         {"serverInfo", {{"name", "vantorel"}, {"version", "1"}}}});
  } else if (name == "tools/list") {
    result = R"({"tools":)" + tools_ + "}";
  } else if (name == "tools/call") {
    result = J::object(
        {{"content", json::array({{{"type", "text"}, {"text", kNotRunHere}}})}, {"isError", true}});
  } else if (name == "ping") {
    result = "{}";
  } else {
    return J::object({{"jsonrpc", "2.0"},
                      {"id", *id},
                      {"error", {{"code", -32601}, {"message", "Method not found: " + name}}}});
  }
  return R"({"jsonrpc":"2.0","id":)" + J::value(*id) + R"(,"result":)" + result + "}";
}

std::string ToolBridge::offeredName(std::string_view appName) const {
  for (const auto& listed : names_) {
    if (listed.appName == appName) return prefix() + listed.name;
  }
  return prefix() + std::string(appName);
}

const std::string* ToolBridge::appName(std::string_view offered) const {
  const std::string start = prefix();
  if (!offered.starts_with(start)) return nullptr;
  offered.remove_prefix(start.size());
  for (const auto& listed : names_) {
    if (listed.name == offered) return &listed.appName;
  }
  return nullptr;
}

}  // namespace vantorel
