// What a connection hands its request to: the one thing the HTTP layer knows of the server.
#pragma once

#include "http/Request.h"

#include <memory>

namespace vantorel {

class HTTPConnection;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Called on the connection's strand once per parsed request; must not wait there. Answers
  // exactly once through the connection's response operations, passing drain on to an error
  // it sends (true only for an oversize request, whose unread body is then swallowed).
  virtual void handle(Request request, std::shared_ptr<HTTPConnection> conn, bool drain) = 0;
};

}  // namespace vantorel
