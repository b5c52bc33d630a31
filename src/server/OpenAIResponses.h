// POST /v1/responses, in the shape of OpenAI's Responses API: the request body as a Prompt, and
// the run's events as typed stream events or as one response object. Every call is stateless:
// the whole conversation comes in its input, nothing is stored.
#pragma once

#include "claude/Prompt.h"
#include "claude/Tools.h"
#include "server/AnswerWriter.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace vantorel {

// A function tool given in a "namespace" group. Claude is offered it under one name,
// namespace + kNamespaceJoin + name, and a call of it goes back to the app as its namespace and
// name.
struct NamespacedName {
  std::string space;
  std::string name;
};
inline constexpr std::string_view kNamespaceJoin = "__";
// By the name the tool is offered under.
using ToolNamespaces = std::map<std::string, NamespacedName, std::less<>>;

struct OpenAIResponsesCall {
  Prompt prompt;
  bool stream = false;
  ToolNamespaces namespaces;
};

// Reads a request body; image data is moved out of it. Throws HTTPError naming the member at
// fault, also for what needs state kept between calls (previous_response_id, conversation,
// background) and for input items it does not know; sampling knobs and hosted tools are
// accepted and ignored.
OpenAIResponsesCall openAIResponsesCallOf(nlohmann::json& body);

class OpenAIResponsesWriter final : public AnswerWriter {
 public:
  // model: the name the answer reports.
  OpenAIResponsesWriter(std::string id, std::int64_t createdAt, std::string model,
                        ToolNamespaces namespaces);

  std::string opening() override;
  std::string event(std::string_view name, const nlohmann::json& data) override;
  std::string single(const nlohmann::json& done) override;

 private:
  nlohmann::json response(std::string_view status, const nlohmann::json* usage) const;
  // One stream event of the type, numbered in the order sent.
  std::string send(std::string_view type, nlohmann::json data);
  std::string openMessage();
  std::string closeMessage();
  std::string textDelta(const std::string& text);
  nlohmann::json callItem(const ToolCall& call, std::string_view status) const;

  std::string id_;
  std::int64_t createdAt_;
  std::string model_;
  ToolNamespaces namespaces_;
  std::int64_t sequence_ = 0;
  nlohmann::json output_ = nlohmann::json::array();  // the items done so far
  std::string messageId_;                            // the message being streamed; empty: none
  std::string messageText_;
  std::string streamed_;  // all text sent in deltas so far
};

}  // namespace vantorel
