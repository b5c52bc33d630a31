// libFuzzer target for the translation of a run's output lines; built and run by
// tests/run-fuzz.sh. Whatever the line, an event must be one the page knows, its data one
// JSON object in valid UTF-8 on a single line (it goes out as one "data:" line), and only a
// result may end the run.
#include "base/Text.h"
#include "claude/RunLine.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = vantorel::translateLine(line);
  if (!event) return 0;
  const auto& name = event->name;
  if (name != "delta" && name != "limit" && name != "done" && name != "error") std::abort();
  if (event->final != (name == "done" || name == "error")) std::abort();
  if (event->data.find_first_of("\r\n") != std::string::npos) std::abort();
  if (vantorel::Text::toValidUTF8(event->data) != event->data) std::abort();
  auto parsed = nlohmann::json::parse(event->data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  return 0;
}
