// Which origins the agent admits, and how far a refusal of one reaches: the origin grammar as
// browsers serialize it and the registrable domain by the Public Suffix List. Pure functions,
// free of sockets and tasks, so that tests and fuzzing reach them.
#pragma once

#include "http/Request.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// The Origin header of a request that passes the host and origin policy: a loopback Host and
// an origin serialized as browsers send it, scheme "://" host [":" port] and nothing more.
// Otherwise throws the HTTPError the request is answered with.
const std::string& admittedOrigin(const Request& req);

// Whether origin is written as admittedOrigin wants it.
bool isOrigin(std::string_view origin);

// The registrable domain ("example.com" for https://a.example.com, by the Public Suffix List)
// that a refusal of origin extends to. Nothing when a refusal stays with that one origin:
// loopback and localhost origins, IP addresses, extension and other non-web origins, and
// hosts that have no registrable domain (a public suffix, a single label).
std::optional<std::string> siteOf(std::string_view origin);

}  // namespace vantorel
