// Compact JSON text for the wire. Objects keep the members in the order given.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vantorel::J {

using Value = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, Value>>;

std::string value(const Value& v);
std::string object(const Pairs& pairs);

}  // namespace vantorel::J
