// The checks the dispatcher and the endpoints make of a request's headers and body. Pure
// functions, free of sockets and tasks, so that tests and fuzzing reach them. A failing check
// throws the HTTPError its request is answered with.
#pragma once

#include "claude/Prompt.h"
#include "http/HTTPError.h"
#include "http/Request.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// The Origin header of a request that passes the host and origin policy: a loopback Host and
// an origin serialized as browsers send it, scheme "://" host [":" port] and nothing more.
const std::string& admittedOrigin(const Request& req);

// Whether origin is written as admittedOrigin wants it.
bool isOrigin(std::string_view origin);

// The registrable domain ("example.com" for https://a.example.com, by the Public Suffix List)
// that a refusal of origin extends to. Nothing when a refusal stays with that one origin:
// loopback and localhost origins, IP addresses, extension and other non-web origins, and
// hosts that have no registrable domain (a public suffix, a single label).
std::optional<std::string> siteOf(std::string_view origin);

// The token of an "Authorization: Bearer <token>" header, if there is one.
std::optional<std::string> bearer(const Request& req);

// The token of the routes that speak the OpenAI and Anthropic APIs: a Bearer token, else the
// "x-api-key" header that the Anthropic clients send.
std::optional<std::string> apiKey(const Request& req);

// The Access-Control-Allow-Headers of a preflight: the headers every route reads, then each
// header name its Access-Control-Request-Headers asks for. A name that is not an HTTP token
// fails the request.
std::string allowHeadersOf(const Request& req);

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

// The "appName" of a pairing request, without control and format characters, line and
// paragraph separators, and surrounding white space.
std::string appNameOf(const nlohmann::json& body);

// The largest JSON Schema a request may give for a structured answer, as compact JSON text. It
// goes on Claude Code's command line, where the kernel takes at most 128 KB in one argument.
inline constexpr std::size_t kMaxSchemaBytes = 64 * 1024;

// The JSON Schema of a structured answer as compact JSON text: a JSON object that describes an
// object (Claude Code gives its structured output as one), at most kMaxSchemaBytes. param
// names the request member in the error ("schema", "response_format.json_schema.schema", …).
std::string schemaOf(const nlohmann::json& schema, const std::string& param);

// The members of an ask request.
struct AskFields {
  std::string prompt;
  std::string system;  // empty when not given
  std::optional<std::string> model;
  std::vector<PromptTurn> earlier;    // "messages", oldest first
  std::vector<PromptImage> images;    // of the prompt
  std::optional<std::string> schema;  // compact JSON text; none: a text answer
};
// Takes the body by value: its texts and images are moved out, not copied.
AskFields askFieldsOf(nlohmann::json body);

// The media types an image may have.
bool isImageType(std::string_view mediaType);
// Standard base64 with its padding, nothing else (no line breaks or spaces); not empty.
bool isBase64(std::string_view data);

}  // namespace vantorel
