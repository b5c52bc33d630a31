// Compact JSON text for the wire. Objects keep the members in the order given.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::J {

using Value = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, Value>>;

std::string value(const Value& v);
std::string object(const Pairs& pairs);
// Appends s as a JSON string, for texts too large to copy into a Value first. s must be valid
// UTF-8.
void appendString(std::string& out, std::string_view s);

}  // namespace vantorel::J
