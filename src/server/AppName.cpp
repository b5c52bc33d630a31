#include "server/AppName.h"

#include "base/Text.h"
#include "http/HTTPError.h"

namespace vantorel {

// 1 to kMaxAppNameUnits UTF-16 code units once cleaned, or the request fails. What cannot be seen
// (control and format characters, line and paragraph separators) goes before the count, so a name
// of nothing but those is no name.
std::string appNameOf(const nlohmann::json& body) {
  auto member = body.find("appName");
  std::string given = member != body.end() && member->is_string()
                          ? Text::withoutControlOrFormat(member->get_ref<const std::string&>())
                          : std::string();
  std::string name(Text::trim(given));
  std::size_t units = Text::utf16Length(name);
  if (units == 0 || units > kMaxAppNameUnits)
    throw HTTPError(400, "bad_request", appNameRule("appName"));
  return name;
}

std::string appNameRule(const std::string& member) {
  return member + " must be 1-" + std::to_string(kMaxAppNameUnits) + " characters.";
}

}  // namespace vantorel
