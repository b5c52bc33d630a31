// One parsed HTTP request, as the request reader hands it to the request handler.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantorel {

// Plain value.
struct Request {
  std::string method;                          // capital letters only
  std::string path;                            // target without the query, not decoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;                            // exactly Content-Length bytes
  bool oversize = false;                       // declared body over kMaxBody; body left unread

  // The header's value, or nullptr when absent.
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

}  // namespace vantorel
