// What pairings.json holds: an object from origin to entry, each entry an object with the
// site's name, the digest of its token, when it was paired and what it used. How a file that
// does not follow the schema reads: not an object, no pairings; an entry that is not an
// object, absent; a member of the wrong type, missing.
#pragma once

#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::pairings {

inline constexpr const char* kFileName = "pairings.json";
inline constexpr const char* kLockName = "pairings.lock";

// origin → entry object. The parser's own object type: a parsed file becomes the map without a
// second copy, and an origin is looked up by string_view.
using Map = nlohmann::json::object_t;

Map parse(const std::string& text);

// A count kept in an entry; a member that is missing or not a whole number reads as 0.
std::int64_t count(const nlohmann::json& entry, const char* name);

PairingInfo infoOf(const std::string& origin, const nlohmann::json& entry);

// A new entry for a site paired now.
nlohmann::json entry(const std::string& appName, const std::string& tokenDigest);

// Counts one ended run in entry.
void countUse(nlohmann::json& entry, RunUse use);

// The stored digest of origin's pairing, when it has one that is text; info is filled for the
// caller that wants it.
std::optional<std::string> digestIn(const Map& map, std::string_view origin,
                                    PairingInfo* info = nullptr);

}  // namespace vantorel::pairings
