// POST /v1/chat/completions, in the shape of OpenAI's Chat Completions API: the request body
// as a Prompt, and the run's events as chunks or as one completion.
#pragma once

#include "claude/Prompt.h"
#include "claude/Tools.h"
#include "server/AnswerWriter.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vantorel {

struct OpenAIChatCall {
  Prompt prompt;
  bool stream = false;
  bool includeUsage = false;  // stream_options.include_usage
};

// Reads a request body; image data is moved out of it. Throws HTTPError naming the member at
// fault, also for the parameters Claude Code cannot honour (n > 1, the legacy functions,
// logprobs); sampling knobs are accepted and ignored.
OpenAIChatCall openAIChatCallOf(nlohmann::json& body);

class OpenAIChatWriter final : public AnswerWriter {
 public:
  // model: the name the answer reports.
  OpenAIChatWriter(std::string id, std::int64_t created, std::string model, bool includeUsage);

  std::string opening() override;
  std::string event(std::string_view name, const nlohmann::json& data) override;
  std::string single(const nlohmann::json& done) override;

  // Claude Code's usage as OpenAI's: every input token counts as a prompt token, the cached
  // ones also as cached_tokens.
  static nlohmann::json usageOf(const nlohmann::json& claudeUsage);

 private:
  std::string chunk(nlohmann::json delta, nlohmann::json finishReason) const;
  static nlohmann::json toolCall(const ToolCall& call);

  std::string id_;
  std::int64_t created_;
  std::string model_;
  bool includeUsage_;
  std::string streamed_;  // the text sent in deltas so far
  int calls_ = 0;         // the tool calls sent so far
};

}  // namespace vantorel
