#include "server/JsonBody.h"

#include "base/Text.h"
#include "http/HTTPError.h"
#include "http/Limits.h"

#include <charconv>
#include <string>
#include <utility>

namespace vantorel {
namespace {

bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!Text::isWhiteSpace(Text::nextScalar(s, i))) return false;
  }
  return true;
}

// "256 KB", "32 MB": a limit as the page is told it.
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMB = 1024 * 1024;
  if (bytes % kMB == 0) return std::to_string(bytes / kMB) + " MB";
  return std::to_string(bytes / 1024) + " KB";
}

}  // namespace

std::size_t bodyLimitOf(std::string_view method, std::string_view path) {
  // By name, so that a route gets its limit wherever its handler is.
  static constexpr std::pair<std::string_view, std::string_view> kLargeBodyRoutes[] = {
      {"POST", "/v1/ask"},
      {"POST", "/v1/chat/completions"},
      {"POST", "/v1/responses"},
      {"POST", "/v1/messages"},
  };
  for (const auto& [m, p] : kLargeBodyRoutes) {
    if (method == m && path == p) return kMaxLargeBody;
  }
  return kMaxBody;
}

nlohmann::json jsonBody(const Request& req) {
  if (req.noRoom) {
    throw HTTPError(503, "busy",
                    "Too many large requests are arriving at once. Try again shortly.");
  }
  if (req.oversize) {
    if (bodyLimitOf(req.method, req.path) == kMaxBody) {
      throw HTTPError(413, "payload_too_large", "Request body exceeds " + sizeText(kMaxBody) + ".");
    }
    // Within the route's limit, the body was refused for want of the origin's token.
    const std::string* declared = req.header("content-length");
    std::size_t length = 0;
    if (declared &&
        std::from_chars(declared->data(), declared->data() + declared->size(), length).ec ==
            std::errc() &&
        length <= kMaxLargeBody) {
      throw HTTPError(401, "unauthorized", "Not paired.");
    }
    throw HTTPError(413, "payload_too_large",
                    "Request body exceeds " + sizeText(kMaxLargeBody) + ".");
  }
  if (isBlank(req.body)) return nlohmann::json::object();
  // Stopped as soon as the text passes a limit, before the tree grows any further: a body of
  // megabytes of "[" or of tiny values would otherwise cost twenty to fifty times its size.
  std::size_t values = 0;
  auto withinLimits = [&values](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    const bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      throw HTTPError(
          400, "bad_request",
          "Body must not nest deeper than " + std::to_string(kMaxJsonDepth) + " levels.");
    }
    if ((opens || event == Event::value) && ++values > kMaxJsonValues) {
      throw HTTPError(400, "bad_request",
                      "Body must hold at most " + std::to_string(kMaxJsonValues) + " values.");
    }
    return true;
  };
  auto value = nlohmann::json::parse(req.body, withinLimits, /*allow_exceptions=*/false);
  if (!value.is_object()) throw HTTPError(400, "bad_request", "Body must be a JSON object.");
  return value;
}

}  // namespace vantorel
