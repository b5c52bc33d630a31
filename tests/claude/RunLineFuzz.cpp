// libFuzzer target for the translation of a run's output lines; built and run by
// tests/run-fuzz.sh. Whatever the line, in a text run and in a structured one, an event must be
// one the page knows, its data one JSON object in valid UTF-8 on a single line (it goes out as
// one "data:" line), and only a result may end the run. A structured run gives no pieces, and
// its "done" holds the value beside that value's JSON text.
#include "base/Text.h"
#include "claude/RunLine.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

void check(std::string_view line, vantorel::RunOutput output) {
  auto event = vantorel::translateLine(line, output);
  if (!event) return;
  const auto& name = event->name;
  if (name != "delta" && name != "limit" && name != "done" && name != "error") std::abort();
  if (event->final != (name == "done" || name == "error")) std::abort();
  if (event->data.find_first_of("\r\n") != std::string::npos) std::abort();
  if (vantorel::Text::toValidUTF8(event->data) != event->data) std::abort();
  auto parsed = nlohmann::json::parse(event->data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  if (output == vantorel::RunOutput::structured) {
    if (name == "delta") std::abort();
    if (name == "done" && (!parsed.contains("structured") ||
                           nlohmann::json::parse(parsed["text"].get<std::string>(), nullptr,
                                                 false) != parsed["structured"])) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  check(line, vantorel::RunOutput::text);
  check(line, vantorel::RunOutput::structured);
  return 0;
}
