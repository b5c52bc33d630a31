#include "server/Checks.h"

#include "base/JsonMember.h"
#include "base/Text.h"

#include <utf8proc.h>

namespace vantorel {
namespace {

// Decodes one scalar at s; invalid UTF-8 counts as one U+FFFD of one byte.
utf8proc_int32_t next(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    i += 1;
    return 0xfffd;
  }
  i += static_cast<std::size_t>(n);
  return cp;
}

bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!Text::isWhiteSpace(next(s, i))) return false;
  }
  return true;
}

// The host header without a trailing ":<digits>" must name the loopback interface.
bool isLoopbackHost(const std::string* header) {
  std::string host = header ? *header : std::string();
  for (char& c : host) c = Text::asciiLower(c);
  auto digits = host.find_last_not_of("0123456789");
  if (digits != std::string::npos && digits + 1 < host.size() && host[digits] == ':') {
    host.resize(digits);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An absolute URI as RFC 3986 writes it: a scheme, a colon, then only characters a URI may
// hold, with every "%" starting an escape.
bool isURLWithScheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isAlpha(c) && !isDigit(c) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

constexpr std::size_t kMaxPrompt = 100000;  // UTF-16 code units
constexpr std::size_t kMaxSystem = 20000;

bool isNullOrAbsent(const nlohmann::json* value) {
  return !value || value->is_null();
}

std::string promptOf(const nlohmann::json& body) {
  const auto* prompt = member(body, "prompt");
  if (prompt && prompt->is_string()) {
    const auto& text = prompt->get_ref<const std::string&>();
    auto units = Text::utf16Length(text);
    if (units >= 1 && units <= kMaxPrompt) return text;
  }
  throw HTTPError(400, "bad_request", "prompt must be 1-100000 characters.");
}

std::string systemOf(const nlohmann::json& body) {
  const auto* system = member(body, "system");
  if (isNullOrAbsent(system)) return {};
  if (system->is_string()) {
    const auto& text = system->get_ref<const std::string&>();
    if (Text::utf16Length(text) <= kMaxSystem) return text;
  }
  throw HTTPError(400, "bad_request", "system must be a string of at most 20000 characters.");
}

std::optional<std::string> modelOf(const nlohmann::json& body) {
  const auto* model = member(body, "model");
  if (isNullOrAbsent(model)) return std::nullopt;
  if (model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    if (name == "haiku" || name == "sonnet" || name == "opus") return name;
  }
  throw HTTPError(400, "bad_request", "model must be haiku, sonnet or opus.");
}

constexpr std::size_t kMaxNameUnits = 60;  // UTF-16 code units, as the page counts them

}  // namespace

// 1 to 60 UTF-16 code units once cleaned, or the request fails. What cannot be seen (control
// and format characters, line and paragraph separators) goes before the count, so a name of
// nothing but those is no name.
std::string appNameOf(const nlohmann::json& body) {
  auto member = body.find("appName");
  std::string given = member != body.end() && member->is_string()
                          ? Text::withoutControlOrFormat(member->get_ref<const std::string&>())
                          : std::string();
  std::string name(Text::trim(given));
  std::size_t units = Text::utf16Length(name);
  if (units == 0 || units > kMaxNameUnits)
    throw HTTPError(400, "bad_request", "appName must be 1-60 characters.");
  return name;
}

const std::string& admittedOrigin(const Request& req) {
  if (!isLoopbackHost(req.header("host"))) {
    throw HTTPError(403, "bad_host", "Requests must be sent to 127.0.0.1.");
  }
  const std::string* origin = req.header("origin");
  if (!origin || origin->empty()) {
    throw HTTPError(400, "origin_required", "Origin header is required.");
  }
  if (!isURLWithScheme(*origin)) throw HTTPError(400, "bad_request", "Invalid Origin header.");
  return *origin;
}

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
    if (!Text::isWhiteSpace(next(v, at))) break;
    i = at;
    ++spaces;
  }
  if (spaces == 0 || i == v.size()) return std::nullopt;
  std::size_t tokenStart = i;
  while (i < v.size()) {
    if (Text::isWhiteSpace(next(v, i))) return std::nullopt;
  }
  return std::string(v.substr(tokenStart));
}

nlohmann::json jsonBody(const Request& req) {
  if (req.oversize) throw HTTPError(413, "payload_too_large", "Request body exceeds 256 KB.");
  if (isBlank(req.body)) return nlohmann::json::object();
  auto value = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) throw HTTPError(400, "bad_request", "Body must be a JSON object.");
  return value;
}

AskFields askFieldsOf(const nlohmann::json& body) {
  return {promptOf(body), systemOf(body), modelOf(body)};
}

}  // namespace vantorel
