#include "server/Checks.h"

#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Text.h"
#include "http/Limits.h"
#include "http/Response.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <charconv>

namespace vantorel {
namespace {

bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!Text::isWhiteSpace(Text::nextScalar(s, i))) return false;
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

bool isLowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// An origin taken apart; the views point into the header's value.
struct OriginParts {
  std::string_view scheme;
  std::string_view host;  // IPv6 addresses with their brackets
  bool special = false;   // a scheme whose hosts are domains or addresses (http, https, …)
  bool ip = false;        // an IPv4 or IPv6 address
};

// The schemes whose URLs have a domain or an address as host; every other scheme's host is
// opaque (chrome-extension://<id>).
bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// 1 to 65535 in decimal, without leading zeros.
bool isPort(std::string_view s) {
  if (!isDigits(s) || s.size() > 5 || s[0] == '0') return false;
  return std::stoul(std::string(s)) <= 65535;
}

// Four decimal numbers 0 to 255 without leading zeros, as a browser writes an IPv4 host.
bool isDottedQuad(std::string_view host) {
  int parts = 0;
  for (std::size_t at = 0; at <= host.size(); ++parts) {
    auto dot = std::min(host.find('.', at), host.size());
    std::string_view part = host.substr(at, dot - at);
    if (!isDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
        std::stoi(std::string(part)) > 255)
      return false;
    at = dot + 1;
  }
  return parts == 4;
}

// A host a browser would parse as an IPv4 address: its last label is a number.
bool endsInANumber(std::string_view host) {
  std::string_view last = host.substr(host.rfind('.') + 1);  // npos + 1 == 0
  if (isDigits(last)) return true;
  if (!last.starts_with("0x")) return false;
  return std::all_of(last.begin() + 2, last.end(),
                     [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// Labels of the given characters, none empty: no leading, doubled or trailing dot.
template <typename IsLabelChar>
bool isDottedName(std::string_view host, IsLabelChar isLabelChar) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.' ? host[i - 1] == '.' : !isLabelChar(host[i])) return false;
  }
  return true;
}

// An IPv6 address in lower-case hex, as a browser writes it between the brackets.
bool isIPv6(std::string_view address) {
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  for (char c : address) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f') && c != ':') return false;
  }
  in6_addr parsed;
  return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// The origin as a browser serializes it: scheme "://" host [":" port], scheme and host in
// lower case, nothing else. The hosts of other schemes than the web's are opaque: browsers
// keep their case (safari-web-extension://<UUID>).
std::optional<OriginParts> parseOrigin(std::string_view origin) {
  OriginParts parts;
  auto separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  parts.scheme = origin.substr(0, separator);
  if (!isLowerAlpha(parts.scheme[0])) return std::nullopt;
  for (char c : parts.scheme) {
    if (!isLowerAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parts.special = isSpecialScheme(parts.scheme);

  std::string_view authority = origin.substr(separator + 3);
  std::size_t hostEnd = authority.size();
  if (authority.starts_with('[')) {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  parts.host = authority.substr(0, hostEnd);
  if (hostEnd < authority.size() &&
      (authority[hostEnd] != ':' || !isPort(authority.substr(hostEnd + 1))))
    return std::nullopt;

  if (parts.host.starts_with('[')) {
    parts.ip = true;
    if (!parts.special || !isIPv6(parts.host.substr(1, parts.host.size() - 2))) return std::nullopt;
  } else if (parts.special) {
    auto isLabelChar = [](char c) { return isLowerAlpha(c) || isDigit(c) || c == '-' || c == '_'; };
    if (!isDottedName(parts.host, isLabelChar)) return std::nullopt;
    parts.ip = endsInANumber(parts.host);
    if (parts.ip && !isDottedQuad(parts.host)) return std::nullopt;
  } else {
    auto isOpaqueChar = [](char c) {
      return isLowerAlpha(c) || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' ||
             c == '~';
    };
    if (!isDottedName(parts.host, isOpaqueChar)) return std::nullopt;
  }
  return parts;
}

// A character of an HTTP token (a header name).
bool isTokenChar(char c) {
  return isLowerAlpha(c) || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Text::asciiLower(x) == Text::asciiLower(y);
         });
}

bool isLocalhost(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

// The Public Suffix List: the newer of libpsl's built-in copy and the system's file.
const psl_ctx_t* publicSuffixes() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);  // kept for the life of the process
    return latest ? latest : psl_builtin();
  }();
  return list;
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

constexpr std::size_t kMaxTurnUnits = kMaxPrompt;  // each earlier turn, like the prompt
constexpr std::size_t kMaxImages = 20;

std::string at(const char* list, std::size_t index, const char* member) {
  return std::string(list) + "[" + std::to_string(index) + "]." + member;
}

std::vector<PromptTurn> earlierOf(nlohmann::json& body) {
  auto it = body.find("messages");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) throw HTTPError(400, "bad_request", "messages must be a list of turns.");
  std::vector<PromptTurn> turns;
  turns.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto& entry = (*it)[i];
    const auto* role = entry.is_object() ? member(entry, "role") : nullptr;
    if (!role || (*role != "user" && *role != "assistant")) {
      throw HTTPError(400, "bad_request",
                      at("messages", i, "role") + " must be user or assistant.");
    }
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_string() ||
        Text::utf16Length(content->get_ref<const std::string&>()) > kMaxTurnUnits) {
      throw HTTPError(
          400, "bad_request",
          at("messages", i, "content") + " must be a string of at most 100000 characters.");
    }
    PromptTurn turn;
    turn.role = *role == "user" ? PromptTurn::Role::user : PromptTurn::Role::assistant;
    turn.text = std::move(content->get_ref<std::string&>());
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::vector<PromptImage> imagesOf(nlohmann::json& body) {
  auto it = body.find("images");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) throw HTTPError(400, "bad_request", "images must be a list of images.");
  if (it->size() > kMaxImages) {
    throw HTTPError(400, "bad_request", "images must hold at most 20 images.");
  }
  std::vector<PromptImage> images;
  images.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto& entry = (*it)[i];
    const auto* type = entry.is_object() ? member(entry, "mediaType") : nullptr;
    if (!type || !type->is_string() || !isImageType(type->get_ref<const std::string&>())) {
      throw HTTPError(400, "bad_request",
                      at("images", i, "mediaType") +
                          " must be image/png, image/jpeg, image/gif or image/webp.");
    }
    auto data = entry.find("data");
    if (data == entry.end() || !data->is_string() ||
        !isBase64(data->get_ref<const std::string&>())) {
      throw HTTPError(400, "bad_request", at("images", i, "data") + " must be base64 data.");
    }
    images.push_back({type->get<std::string>(), std::move(data->get_ref<std::string&>())});
  }
  return images;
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
  if (!parseOrigin(*origin)) throw HTTPError(400, "bad_request", "Invalid Origin header.");
  return *origin;
}

bool isOrigin(std::string_view origin) {
  return parseOrigin(origin).has_value();
}

std::optional<std::string> siteOf(std::string_view origin) {
  auto parts = parseOrigin(origin);
  if (!parts || !parts->special || parts->ip || isLocalhost(parts->host)) return std::nullopt;
  const std::string host(parts->host);
  // A pointer into host, or null when host is a public suffix itself or has one label.
  const char* domain = psl_registrable_domain(publicSuffixes(), host.c_str());
  if (!domain) return std::nullopt;
  return std::string(domain);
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
      throw HTTPError(413, "payload_too_large", "Request body exceeds 256 KB.");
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
    throw HTTPError(413, "payload_too_large", "Request body exceeds 32 MB.");
  }
  if (isBlank(req.body)) return nlohmann::json::object();
  // Stopped as soon as the text passes a limit, before the tree grows any further: a body of
  // megabytes of "[" or of tiny values would otherwise cost twenty to fifty times its size.
  std::size_t values = 0;
  auto withinLimits = [&values](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    const bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      throw HTTPError(400, "bad_request", "Body must not nest deeper than 64 levels.");
    }
    if ((opens || event == Event::value) && ++values > kMaxJsonValues) {
      throw HTTPError(400, "bad_request", "Body must hold at most 100000 values.");
    }
    return true;
  };
  auto value = nlohmann::json::parse(req.body, withinLimits, /*allow_exceptions=*/false);
  if (!value.is_object()) throw HTTPError(400, "bad_request", "Body must be a JSON object.");
  return value;
}

std::string schemaOf(const nlohmann::json& schema, const std::string& param) {
  static const std::string kLimit = std::to_string(kMaxSchemaBytes / 1024) + " KB";
  if (!schema.is_object()) {
    throw HTTPError(400, "bad_request",
                    "schema must be a JSON Schema object of at most " + kLimit + ".", param);
  }
  if (const auto* type = member(schema, "type"); type && *type != "object") {
    throw HTTPError(400, "bad_request",
                    "schema must describe an object (type \"object\"): Claude Code gives its "
                    "structured output as one.",
                    param);
  }
  std::string text = J::value(schema);
  if (text.size() > kMaxSchemaBytes) {
    throw HTTPError(400, "bad_request",
                    "schema must be a JSON Schema object of at most " + kLimit + ".", param);
  }
  return text;
}

AskFields askFieldsOf(nlohmann::json body) {
  AskFields fields{promptOf(body), systemOf(body), modelOf(body), {}, {}, std::nullopt};
  fields.earlier = earlierOf(body);
  fields.images = imagesOf(body);
  if (const auto* schema = member(body, "schema"); !isNullOrAbsent(schema)) {
    fields.schema = schemaOf(*schema, "schema");
  }
  return fields;
}

bool isImageType(std::string_view mediaType) {
  return mediaType == "image/png" || mediaType == "image/jpeg" || mediaType == "image/gif" ||
         mediaType == "image/webp";
}

bool isBase64(std::string_view data) {
  if (data.empty() || data.size() % 4 != 0) return false;
  std::size_t end = data.size();
  if (data[end - 1] == '=') --end;
  if (data[end - 1] == '=') --end;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = data[i];
    if (!isLowerAlpha(c) && !(c >= 'A' && c <= 'Z') && !isDigit(c) && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

}  // namespace vantorel
