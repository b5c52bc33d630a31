#include "server/Origin.h"

#include "base/Ascii.h"
#include "base/Text.h"
#include "http/HTTPError.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>

namespace vantorel {
namespace {

using Ascii::isDigit;
using Ascii::isLower;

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
  if (!isLower(parts.scheme[0])) return std::nullopt;
  for (char c : parts.scheme) {
    if (!isLower(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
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
    auto isLabelChar = [](char c) { return isLower(c) || isDigit(c) || c == '-' || c == '_'; };
    if (!isDottedName(parts.host, isLabelChar)) return std::nullopt;
    parts.ip = endsInANumber(parts.host);
    if (parts.ip && !isDottedQuad(parts.host)) return std::nullopt;
  } else {
    auto isOpaqueChar = [](char c) {
      return Ascii::isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '~';
    };
    if (!isDottedName(parts.host, isOpaqueChar)) return std::nullopt;
  }
  return parts;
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

}  // namespace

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

}  // namespace vantorel
