// The headers that carry a page's token and the CORS preflight's answer. Pure functions, free
// of sockets and tasks, so that tests and fuzzing reach them.
#pragma once

#include "http/Request.h"

#include <optional>
#include <string>

namespace vantorel {

// The token of an "Authorization: Bearer <token>" header, if there is one.
std::optional<std::string> bearer(const Request& req);

// The token of the routes that speak the OpenAI and Anthropic APIs: a Bearer token, else the
// "x-api-key" header that the Anthropic clients send.
std::optional<std::string> apiKey(const Request& req);

// The Access-Control-Allow-Headers of a preflight: the headers every route reads, then each
// header name its Access-Control-Request-Headers asks for. A name that is not an HTTP token
// fails the request with a 400.
std::string allowHeadersOf(const Request& req);

}  // namespace vantorel
