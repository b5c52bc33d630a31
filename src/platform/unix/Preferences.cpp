#include "platform/Preferences.h"

#include <ini.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vantorel::Preferences {
namespace {

std::string configHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

struct Lookup {
  const std::string& key;
  std::optional<std::string> found;
};

int onEntry(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  if (std::strcmp(section, "General") == 0 && lookup->key == name) lookup->found = value;
  return 1;
}

}  // namespace

std::string settingsPath() {
  return configHome() + "/vantorel/settings.ini";
}

std::optional<std::string> text(const std::string& key) {
  Lookup lookup{key, std::nullopt};
  // A missing or unreadable file means nothing is set; parse errors leave what was read.
  if (ini_parse(settingsPath().c_str(), onEntry, &lookup) < 0) return std::nullopt;
  return lookup.found;
}

long long integer(const std::string& key) {
  auto value = text(key);
  if (!value || value->empty()) return 0;
  long long n = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) return 0;
  return n;
}

}  // namespace vantorel::Preferences
