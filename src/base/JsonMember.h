// Reading one member of a parsed JSON object without creating it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vantorel {

// The member's value, or nullptr when object has no such member.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text; none when it is missing or not a string.
inline std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Whether a member was given: present and not null, as the APIs read an optional member.
inline bool isGiven(const nlohmann::json* value) {
  return value && !value->is_null();
}

}  // namespace vantorel
