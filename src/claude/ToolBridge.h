// The app's tools offered to Claude through an MCP server that the run itself provides. Claude
// Code learns of the server from a control request on its standard input, as of the Agent SDK's
// in-process servers ("type":"sdk"), sends the server's messages to the run as control requests
// on its standard output and reads the answers from its input. So no process is started for the
// server, it serves its own run and nothing else, and it ends with the run's pipes. It answers a
// call of a tool with an error at once: a call never runs here, it reaches the app in the run's
// answer, read from Claude Code's output.
#pragma once

#include "claude/Tools.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

class ToolBridge {
 public:
  // The server's name. Claude Code offers the model its tool NAME as "mcp__app__NAME".
  static constexpr std::string_view kServer = "app";
  // The longest tool name the model's API takes; Claude Code does not shorten the names it
  // offers, so a longer name of the app is offered shortened, and read back.
  static constexpr std::size_t kMaxOfferedName = 64;
  // The id of the control request that adds the server.
  static constexpr std::string_view kRequestId = "vantorel-tools";

  ToolBridge(const std::vector<PromptTool>& tools, ToolChoice choice);

  // The control request that adds the server, and a line feed; it goes before the prompt.
  std::string serversRequest() const;
  // The system text, with the instruction that the tool choice asks for after it.
  std::string systemText(const std::string& system) const;
  // The line that answers a control request of Claude Code (a line of its output whose "type"
  // is "control_request"), with its line feed; empty for a request without an id.
  std::string reply(const nlohmann::json& request) const;

  // The name under which the model is offered the app's tool.
  std::string offeredName(std::string_view appName) const;
  // The app's name of a tool that the model called by its offered name; none when the app
  // offered no such tool.
  const std::string* appName(std::string_view offered) const;
  bool oneCall() const { return choice_.oneCall; }

 private:
  std::string mcpResponse(const nlohmann::json& message) const;

  struct Listed {
    std::string appName;
    std::string name;  // as the server lists it, without the prefix
  };
  std::vector<Listed> names_;
  std::string tools_;  // the JSON text of tools/list's "tools"
  ToolChoice choice_;
};

}  // namespace vantorel
