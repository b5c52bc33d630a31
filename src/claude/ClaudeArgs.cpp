#include "claude/ClaudeArgs.h"

namespace vantorel::ClaudeArgs {

std::vector<std::string> versionProbe() {
  return {"--version"};
}

std::vector<std::string> signInProbe() {
  return {"auth", "status", "--json"};
}

std::vector<std::string> promptRun(const std::optional<std::string>& systemFile,
                                   const std::optional<std::string>& model, PromptInput input,
                                   const std::optional<std::string>& schema, Turns turns) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--tools",
                                "",
                                "--strict-mcp-config",
                                "--safe-mode",
                                "--disable-slash-commands",
                                "--no-session-persistence",
                                "--permission-prompts",
                                "none"};
  if (input == PromptInput::streamJson) {
    args.push_back("--input-format");
    args.push_back("stream-json");
  }
  if (systemFile) {
    args.push_back("--system-prompt-file");
    args.push_back(*systemFile);
  } else {
    args.push_back("--system-prompt=");  // no system text at all, rather than Claude Code's own
  }
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  if (schema) {
    args.push_back("--json-schema");
    args.push_back(*schema);
  }
  if (turns == Turns::one) {
    // Not in Claude Code's --help, but honoured: the run stops after the first answer.
    args.push_back("--max-turns");
    args.push_back("1");
  }
  return args;
}

}  // namespace vantorel::ClaudeArgs
