// One parsed HTTP request, as the request reader hands it to the request handler.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel {

// Plain value.
struct Request {
  std::string method;                          // capital letters only
  std::string path;                            // target without the query, not decoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;                            // exactly Content-Length bytes
  bool oversize = false;                       // declared body over its limit; body left unread
  // An admitted large body that would have taken the bodies held past kMaxBufferedBodies; left
  // unread (oversize is set too).
  bool noRoom = false;
  // An admitted large body's part of the bytes held (BodyBudget), given back when the last copy
  // of the request goes.
  std::shared_ptr<const void> bodyShare;

  // The header's value, or nullptr when absent.
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

}  // namespace vantorel
