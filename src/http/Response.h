// The bytes of a response head, written straight into the buffer that goes out: status line,
// headers and the CORS headers that every answer past the origin check carries.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// The interim answer to a request that expects 100-continue.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// The reason phrase of a status code; "Error" for codes the agent does not send.
std::string_view statusText(int status);

// "HTTP/1.1 <status> <reason>" and its line end.
void appendStatusLine(std::string& out, int status);

// One "name: value" header line.
void appendHeader(std::string& out, std::string_view name, std::string_view value);

// The request headers every route reads; a preflight may ask for more.
inline constexpr std::string_view kAllowHeaders = "Content-Type, Authorization";

// The five CORS headers, in their fixed order, echoing origin as the request sent it.
void appendCors(std::string& out, std::string_view origin,
                std::string_view allowHeaders = kAllowHeaders);

}  // namespace vantorel
