// Reading one member of a parsed JSON object without creating it.
#pragma once

#include <nlohmann/json.hpp>

namespace vantorel {

// The member's value, or nullptr when object has no such member.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Whether a member was given: present and not null, as the APIs read an optional member.
inline bool isGiven(const nlohmann::json* value) {
  return value && !value->is_null();
}

}  // namespace vantorel
