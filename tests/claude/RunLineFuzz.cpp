// libFuzzer target for the translation of a run's output lines; built and run by
// tests/run-fuzz.sh. Whatever the line, in a text run and in a structured one, an event must be
// one the page knows, its data one JSON object in valid UTF-8 on a single line (it goes out as
// one "data:" line), and only a result may end the run. A structured run gives no pieces, and
// its "done" holds the value beside that value's JSON text. The input is also read line by line
// as the output of a run that offers a tool: each call then names that tool and has arguments
// that are a JSON object, and an answer to a control request is one JSON line.
#include "base/Text.h"
#include "claude/RunLine.h"
#include "claude/ToolBridge.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

void requireCalls(const json& calls) {
  require(calls.is_array());
  for (const auto& call : calls) {
    require(call.is_object() && call["id"].is_string() && call["name"] == "get_weather");
    require(json::parse(call["arguments"].get<std::string>(), nullptr, false).is_object());
  }
}

void check(const std::optional<vantorel::RunEvent>& event, vantorel::RunOutput output, bool tools) {
  if (!event) return;
  const auto& name = event->name;
  require(name == "delta" || name == "limit" || name == "done" || name == "error" ||
          (tools && name == "tool_calls"));
  require(event->final == (name == "done" || name == "error"));
  require(event->data.find_first_of("\r\n") == std::string::npos);
  require(vantorel::Text::toValidUTF8(event->data) == event->data);
  auto parsed = json::parse(event->data, nullptr, false);
  require(!parsed.is_discarded() && parsed.is_object());
  if (name == "tool_calls") requireCalls(parsed["calls"]);
  if (name == "done" && parsed.contains("toolCalls")) requireCalls(parsed["toolCalls"]);
  if (output == vantorel::RunOutput::structured) {
    require(name != "delta");
    if (name == "done" && !parsed.contains("toolCalls")) {
      require(parsed.contains("structured") && json::parse(parsed["text"].get<std::string>(),
                                                           nullptr, false) == parsed["structured"]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto output : {vantorel::RunOutput::text, vantorel::RunOutput::structured}) {
    check(vantorel::translateLine(input, output), output, false);
  }
  const vantorel::ToolBridge bridge({{"get_weather", "", R"({"type":"object"})"}}, {});
  vantorel::RunReader reader(vantorel::RunOutput::text, &bridge);
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    auto step = reader.read(input.substr(at, end - at));
    check(step.event, vantorel::RunOutput::text, true);
    if (!step.reply.empty()) {
      require(step.reply.find('\n') == step.reply.size() - 1);
      require(json::parse(step.reply, nullptr, false)["type"] == "control_response");
    }
    at = end + 1;
  }
  return 0;
}
