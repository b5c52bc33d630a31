// Reading an event stream as the clients of the APIs do.
#pragma once

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace vantorel::test {

// The JSON of each "data:" line of an event stream, with "[DONE]" as a string.
inline std::vector<nlohmann::json> dataLines(const std::string& stream) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ")) continue;
    auto data = line.substr(6);
    out.push_back(data == "[DONE]" ? nlohmann::json(data) : nlohmann::json::parse(data));
  }
  return out;
}

// The event names of an event stream, in order.
inline std::vector<std::string> eventNames(const std::string& stream) {
  std::vector<std::string> out;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event: ")) out.push_back(line.substr(7));
  }
  return out;
}

}  // namespace vantorel::test
