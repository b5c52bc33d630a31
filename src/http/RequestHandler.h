// What a connection hands its request to: the one thing the HTTP layer knows of the server.
#pragma once

#include "http/Limits.h"
#include "http/Request.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vantorel {

class HTTPConnection;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Called on the connection's strand once per parsed request; must not wait there. Answers
  // exactly once through the connection's response operations, passing drain on to an error
  // it sends (true only for an oversize request, whose unread body is then swallowed).
  virtual void handle(Request request, std::shared_ptr<HTTPConnection> conn, bool drain) = 0;

  // The largest body a request may have, and whom its bytes count against in the budget of
  // large bodies (Intake::largeBodies).
  struct BodyAdmission {
    std::size_t limit = kMaxBody;
    std::string holder;
  };
  using BodyAnswer = std::function<void(BodyAdmission)>;
  // Called on the connection's strand when a header block declares a body over kMaxBody (and
  // at most kMaxLargeBody): answer, exactly once, at once or later from any thread. The
  // connection reads no further until then. A limit below the declared length leaves the body
  // unread and the request oversize, as the default answer does.
  virtual void admitBody(const Request& /*head*/, BodyAnswer answer) { answer({}); }
};

}  // namespace vantorel
