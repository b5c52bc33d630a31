#include "server/AuthHeaders.h"

#include "base/Ascii.h"
#include "base/Text.h"
#include "http/HTTPError.h"
#include "http/Response.h"

#include <algorithm>
#include <string_view>

namespace vantorel {
namespace {

// A character of an HTTP token (a header name).
bool isTokenChar(char c) {
  return Ascii::isLetter(c) || Ascii::isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Text::asciiLower(x) == Text::asciiLower(y);
         });
}

}  // namespace

std::optional<std::string> bearer(const Request& req) {
  const std::string* header = req.header("authorization");
  if (!header) return std::nullopt;
  std::string_view v = *header;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (Text::asciiLower(v[i]) != kScheme[i]) return std::nullopt;
  }
  // ^Bearer\s+(\S+)$ with Unicode white space.
  std::size_t i = kScheme.size();
  std::size_t spaces = 0;
  while (i < v.size()) {
    std::size_t at = i;
    if (!Text::isWhiteSpace(Text::nextScalar(v, at))) break;
    i = at;
    ++spaces;
  }
  if (spaces == 0 || i == v.size()) return std::nullopt;
  std::size_t tokenStart = i;
  while (i < v.size()) {
    if (Text::isWhiteSpace(Text::nextScalar(v, i))) return std::nullopt;
  }
  return std::string(v.substr(tokenStart));
}

std::optional<std::string> apiKey(const Request& req) {
  if (auto token = bearer(req)) return token;
  const std::string* key = req.header("x-api-key");
  if (!key || key->empty()) return std::nullopt;
  return *key;
}

std::string allowHeadersOf(const Request& req) {
  std::string allowed(kAllowHeaders);
  const std::string* asked = req.header("access-control-request-headers");
  if (!asked) return allowed;
  // Comma-separated names, white space around each allowed; no empty name.
  for (std::size_t at = 0; at <= asked->size();) {
    auto comma = std::min(asked->find(',', at), asked->size());
    std::string_view name = Text::trim(std::string_view(*asked).substr(at, comma - at));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      throw HTTPError(400, "bad_request", "Invalid Access-Control-Request-Headers header.");
    }
    if (!equalsIgnoringCase(name, "content-type") && !equalsIgnoringCase(name, "authorization")) {
      allowed += ", ";
      allowed += name;
    }
    at = comma + 1;
  }
  return allowed;
}

}  // namespace vantorel
