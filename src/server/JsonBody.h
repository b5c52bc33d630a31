// How large a route's body may be, and the body read as JSON within its limits. A failing
// check throws the HTTPError its request is answered with.
#pragma once

#include "http/Request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace vantorel {

// The largest body a route takes: kMaxLargeBody for the routes whose prompts may carry images,
// kMaxBody for every other. Over kMaxBody only from a paired page (VantorelServer::admitBody).
std::size_t bodyLimitOf(std::string_view method, std::string_view path);

// Limits of a request body's JSON, far past what any route's requests need: the containers
// around a value, and the values (objects, arrays and the rest) in the whole body.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 100000;

// The body as a JSON object, read within the limits above; a blank body is an empty object.
// Every route reads its body here. A body left unread is refused: 413 past its route's limit,
// 401 when it was within it but the request had no token of its origin, 503 when there was no
// room to hold it.
nlohmann::json jsonBody(const Request& req);

}  // namespace vantorel
