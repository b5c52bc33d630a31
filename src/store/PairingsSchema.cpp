#include "store/PairingsSchema.h"

#include "base/JsonMember.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace vantorel::pairings {
namespace {

// ISO 8601 in UTC with milliseconds, e.g. 2026-05-01T09:03:07.042Z.
std::string nowISO8601() {
  using namespace std::chrono;
  auto now = time_point_cast<milliseconds>(system_clock::now());
  auto secs = time_point_cast<seconds>(now);
  auto millis = (now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];  // room for any int the compiler may assume
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

Map parse(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};  // also the discarded value of a failed parse
  Map map = std::move(parsed.get_ref<Map&>());
  std::erase_if(map, [](const auto& item) { return !item.second.is_object(); });
  return map;
}

std::int64_t count(const nlohmann::json& entry, const char* name) {
  const auto* value = member(entry, name);
  if (!value || !value->is_number_integer()) return 0;
  return std::max<std::int64_t>(0, value->get<std::int64_t>());
}

PairingInfo infoOf(const std::string& origin, const nlohmann::json& entry) {
  return {origin,
          textMember(entry, "appName").value_or(""),
          textMember(entry, "createdAt"),
          textMember(entry, "lastUsedAt"),
          count(entry, "runs"),
          count(entry, "inputTokens"),
          count(entry, "outputTokens")};
}

nlohmann::json entry(const std::string& appName, const std::string& tokenDigest) {
  return {{"appName", appName}, {"tokenSha256", tokenDigest}, {"createdAt", nowISO8601()}};
}

void countUse(nlohmann::json& entry, RunUse use) {
  entry["runs"] = count(entry, "runs") + 1;
  entry["inputTokens"] = count(entry, "inputTokens") + std::max<std::int64_t>(0, use.inputTokens);
  entry["outputTokens"] =
      count(entry, "outputTokens") + std::max<std::int64_t>(0, use.outputTokens);
  entry["lastUsedAt"] = nowISO8601();
}

std::optional<std::string> digestIn(const Map& map, std::string_view origin, PairingInfo* info) {
  auto it = map.find(origin);
  if (it == map.end()) return std::nullopt;
  auto digest = textMember(it->second, "tokenSha256");
  if (digest && info) *info = infoOf(it->first, it->second);
  return digest;
}

}  // namespace vantorel::pairings
