#include "claude/RunLine.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"

#include <nlohmann/json.hpp>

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

RunEvent result(const json& line, RunOutput output) {
  std::string text;
  if (const json* r = member(line, "result"); r && !r->is_null()) {
    text = r->is_string() ? r->get<std::string>() : J::value(*r);
  }
  const json* isError = member(line, "is_error");
  const bool error = isError && ((isError->is_boolean() && isError->get<bool>()) ||
                                 (isError->is_number() && *isError == 1));
  if (error) {
    if (text.empty()) text = "Claude Code reported an error.";
    return {"error", J::object({{"code", "claude_error"}, {"message", text}}), true};
  }
  const json* usage = member(line, "usage");
  if (output == RunOutput::structured) {
    // Claude Code's "result" is then the model's last text, which may be prose after the value.
    const json* value = member(line, "structured_output");
    if (!isGiven(value)) {
      return {"error",
              J::object({{"code", "claude_error"}, {"message", std::string(kNoStructuredOutput)}}),
              true};
    }
    // Claude Code's own text of the value keeps the order the model gave the members in.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || parsed != *value) text = J::value(*value);
    return {
        "done",
        J::object(
            {{"text", text}, {"structured", *value}, {"usage", usage ? *usage : json(nullptr)}}),
        true};
  }
  return {"done", J::object({{"text", text}, {"usage", usage ? *usage : json(nullptr)}}), true};
}

}  // namespace

std::optional<RunEvent> translateLine(std::string_view bytes, RunOutput output) {
  const std::string decoded = Text::toValidUTF8(bytes);
  const std::string_view text = Text::trim(decoded);
  if (text.empty()) return std::nullopt;
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return std::nullopt;
  const json* type = member(line, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "stream_event") {
    const json* event = member(line, "event");
    if (!event || !event->is_object()) return std::nullopt;
    const json* eventType = member(*event, "type");
    const json* d = member(*event, "delta");
    if (!eventType || *eventType != "content_block_delta" || !d || !d->is_object()) {
      return std::nullopt;
    }
    const json* deltaType = member(*d, "type");
    if (!deltaType || *deltaType != "text_delta" || output == RunOutput::structured) {
      return std::nullopt;
    }
    return delta(*d);
  }
  if (kind == "rate_limit_event") {
    const json* info = member(line, "rate_limit_info");
    if (!info || !info->is_object()) return std::nullopt;
    return limit(*info);
  }
  if (kind == "result") return result(line, output);
  return std::nullopt;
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
