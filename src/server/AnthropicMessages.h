// POST /v1/messages, in the shape of Anthropic's Messages API: the request body as a Prompt,
// and the run's events as that API's stream events or as one message.
#pragma once

#include "claude/Prompt.h"
#include "server/AnswerWriter.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantorel {

struct AnthropicCall {
  Prompt prompt;
  bool stream = false;
};

// The error code of a turn that continues a thread of the message-threads beta, which the
// clients answer by sending the whole conversation under a new thread.
inline constexpr std::string_view kThreadNotFound = "thread_not_found";

// Reads a request body; image data is moved out of it. Throws HTTPError naming the member at
// fault; max_tokens and the sampling knobs are accepted and ignored.
AnthropicCall anthropicCallOf(nlohmann::json& body);

class AnthropicMessagesWriter final : public AnswerWriter {
 public:
  // model: the name the answer reports.
  AnthropicMessagesWriter(std::string id, std::string model);

  std::string opening() override;
  std::string event(std::string_view name, const nlohmann::json& data) override;
  std::string single(const nlohmann::json& done) override;

  // Claude Code reports usage as the Messages API does; only the counts are kept.
  static nlohmann::json usageOf(const nlohmann::json& claudeUsage);

 private:
  std::string textDelta(const std::string& text);
  std::string closeText();

  std::string id_;
  std::string model_;
  std::string streamed_;  // the text sent in deltas so far
  int blocks_ = 0;        // the content blocks begun so far
  int textIndex_ = 0;     // of the text block that is open, if one is
  bool textOpen_ = false;
};

}  // namespace vantorel
