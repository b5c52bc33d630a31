// The framing of Server-Sent Events, one place for the connection's own events and the ones
// the API routes build several at a time.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// "data: <json>\n\n": an event without a name.
std::string sseData(std::string_view json);
// "event: <name>\ndata: <json>\n\n".
std::string sseEvent(std::string_view name, std::string_view json);

}  // namespace vantorel
