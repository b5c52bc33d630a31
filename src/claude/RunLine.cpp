#include "claude/RunLine.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"
#include "claude/ToolBridge.h"

namespace vantorel {
namespace {

using nlohmann::json;

// A JSON number; booleans are not numbers.
bool isNumber(const json* v) {
  return v && v->is_number();
}

RunEvent delta(const json& d) {
  const json* text = member(d, "text");
  return {"delta", J::object({{"text", text ? *text : json("")}})};
}

RunEvent limit(const json& info) {
  J::Pairs pairs;
  if (const json* status = member(info, "status")) pairs.emplace_back("status", *status);
  const json* resetsAt = member(info, "resetsAt");
  pairs.emplace_back("resetsAt", isNumber(resetsAt) ? *resetsAt : json(nullptr));
  json utilization = nullptr;
  const json* type = member(info, "rateLimitType");
  const json* windows = member(info, "unifiedWindows");
  if (type && type->is_string() && windows && windows->is_object()) {
    const json* window = member(*windows, type->get_ref<const std::string&>().c_str());
    if (window && window->is_object()) {
      const json* u = member(*window, "utilization");
      if (isNumber(u)) utilization = *u;
    }
  }
  pairs.emplace_back("utilization", std::move(utilization));
  return {"limit", J::object(pairs)};
}

RunEvent claudeError(std::string message) {
  return {"error", J::object({{"code", "claude_error"}, {"message", std::move(message)}}), true};
}

// calls: the model's calls of the app's tools in this run; callText: the text streamed with them.
RunEvent result(const json& line, RunOutput output, const json& calls,
                const std::string& callText) {
  const json* usage = member(line, "usage");
  J::Value usageValue = usage ? *usage : json(nullptr);
  if (!calls.empty()) {
    // The run ends with the answer that calls tools, as it was started to (--max-turns 1).
    const json* subtype = member(line, "subtype");
    if (subtype && *subtype == "error_max_turns") {
      return {"done",
              J::object({{"text", output == RunOutput::text ? callText : std::string()},
                         {"usage", usageValue},
                         {"toolCalls", calls}}),
              true};
    }
  }
  std::string text;
  if (const json* r = member(line, "result"); r && !r->is_null()) {
    text = r->is_string() ? r->get<std::string>() : J::value(*r);
  }
  const json* isError = member(line, "is_error");
  const bool error = isError && ((isError->is_boolean() && isError->get<bool>()) ||
                                 (isError->is_number() && *isError == 1));
  if (error) return claudeError(text.empty() ? "Claude Code reported an error." : text);
  J::Pairs pairs;
  if (output == RunOutput::structured) {
    // Claude Code's "result" is then the model's last text, which may be prose after the value.
    const json* value = member(line, "structured_output");
    if (!isGiven(value)) return claudeError(std::string(kNoStructuredOutput));
    // Claude Code's own text of the value keeps the order the model gave the members in.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || parsed != *value) text = J::value(*value);
    pairs = {{"text", text}, {"structured", *value}};
  } else {
    pairs = {{"text", text}};
  }
  pairs.emplace_back("usage", std::move(usageValue));
  if (!calls.empty()) pairs.emplace_back("toolCalls", calls);
  return {"done", J::object(pairs), true};
}

// The text of a "stream_event" line that carries a piece of the answer.
const json* deltaText(const json& line) {
  const json* event = member(line, "event");
  if (!event || !event->is_object()) return nullptr;
  const json* eventType = member(*event, "type");
  const json* d = member(*event, "delta");
  if (!eventType || *eventType != "content_block_delta" || !d || !d->is_object()) return nullptr;
  const json* deltaType = member(*d, "type");
  if (!deltaType || *deltaType != "text_delta") return nullptr;
  return d;
}

}  // namespace

RunReader::RunReader(RunOutput output, const ToolBridge* tools) : output_(output), tools_(tools) {}

RunStep RunReader::read(std::string_view bytes) {
  const std::string decoded = Text::toValidUTF8(bytes);
  const std::string_view text = Text::trim(decoded);
  if (text.empty()) return {};
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return {};
  const json* type = member(line, "type");
  if (!type || !type->is_string()) return {};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "stream_event") return {piece(line), {}, {}};
  if (kind == "rate_limit_event") {
    const json* info = member(line, "rate_limit_info");
    if (!info || !info->is_object()) return {};
    return {limit(*info), {}, {}};
  }
  if (kind == "result") return settle(line);
  if (!tools_) return {};
  if (kind == "assistant") return {calls(line), {}, {}};
  if (kind == "control_request") return {std::nullopt, tools_->reply(line), {}};
  return {};
}

std::optional<RunEvent> RunReader::piece(const json& line) {
  const json* event = member(line, "event");
  const json* eventType = event && event->is_object() ? member(*event, "type") : nullptr;
  if (eventType && *eventType == "message_start") {
    if (open_ && !streamed_.empty()) broken_ = true;
    open_ = true;
  } else if (eventType && *eventType == "message_stop") {
    // Claude Code ends a message that broke off so, and asks again.
    if (member(line, "abandoned_blocks") && !streamed_.empty()) broken_ = true;
    open_ = false;
  }
  const json* d = deltaText(line);
  if (!d || output_ == RunOutput::structured || broken_) return std::nullopt;
  if (const json* text = member(*d, "text"); text && text->is_string()) {
    streamed_ += text->get_ref<const std::string&>();
    if (tools_) text_ += text->get_ref<const std::string&>();
  }
  return delta(*d);
}

RunStep RunReader::settle(const json& line) {
  RunStep step{result(line, output_, calls_, text_), {}, std::nullopt};
  const bool broken = broken_ || (open_ && !streamed_.empty());
  if (!broken || step.event->name != "done" || !calls_.empty()) return step;
  const json* r = member(line, "result");
  const std::string answer = r && r->is_string() ? r->get<std::string>() : std::string();
  if (!answer.starts_with(streamed_)) {
    step.event = claudeError(std::string(kStreamNotTheAnswer));
  } else if (answer.size() > streamed_.size()) {
    step.catchUp = RunEvent{"delta", J::object({{"text", answer.substr(streamed_.size())}})};
  }
  return step;
}

// Claude Code writes one "assistant" line per content block of the answer, each as soon as the
// block is complete, and before a call would reach the tool's server.
std::optional<RunEvent> RunReader::calls(const json& line) {
  const json* message = member(line, "message");
  const json* content = message && message->is_object() ? member(*message, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  json found = json::array();
  for (const json& block : *content) {
    const json* type = block.is_object() ? member(block, "type") : nullptr;
    if (!type || *type != "tool_use") continue;
    const json* name = member(block, "name");
    const std::string offered = name && name->is_string() ? name->get<std::string>() : "";
    const std::string* appName = tools_->appName(offered);
    if (!appName) return claudeError(std::string(kUnknownTool) + offered + ".");
    // Input that Claude Code could not parse as JSON it passes on under this member.
    const json* input = member(block, "input");
    if (!input || !input->is_object() || input->contains("__unparsedToolInput")) {
      return claudeError(*appName + std::string(kArgumentsNotAnObject));
    }
    if (tools_->oneCall() && !calls_.empty()) continue;  // the app asked for one call at most
    const json* id = member(block, "id");
    json call = {
        {"id", id && id->is_string() ? *id : json("call_" + std::to_string(calls_.size()))},
        {"name", *appName},
        {"arguments", J::value(*input)}};
    calls_.push_back(call);
    found.push_back(std::move(call));
  }
  if (found.empty()) return std::nullopt;
  return RunEvent{"tool_calls", J::object({{"calls", std::move(found)}}), false};
}

std::optional<RunEvent> translateLine(std::string_view line, RunOutput output) {
  return RunReader(output).read(line).event;
}

std::optional<bool> controlAnswer(std::string_view line, std::string_view requestId) {
  // Output lines stream by the thousand; only this rare one is worth parsing.
  if (line.find("control_response") == std::string_view::npos) return std::nullopt;
  const json doc = json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const json* type = member(doc, "type");
  const json* response = member(doc, "response");
  if (!type || *type != "control_response" || !response || !response->is_object()) {
    return std::nullopt;
  }
  const json* id = member(*response, "request_id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != requestId) {
    return std::nullopt;
  }
  const json* subtype = member(*response, "subtype");
  return subtype && *subtype == "success";
}

}  // namespace vantorel
