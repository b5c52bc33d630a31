// The name a page gives itself when it asks to pair, as the user will see it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace vantorel {

// The longest name, in UTF-16 code units, as the page counts them.
inline constexpr std::size_t kMaxAppNameUnits = 60;

// The "appName" of a pairing request, without control and format characters, line and
// paragraph separators, and surrounding white space: 1 to kMaxAppNameUnits long, or a 400.
std::string appNameOf(const nlohmann::json& body);

// The message of that 400, naming the member as the caller calls it ("appName", "--name").
std::string appNameRule(const std::string& member);

}  // namespace vantorel
