// What the connections of one server share while their requests arrive: the bytes they may
// hold and how many may wait at once.
#pragma once

#include "http/BodyBudget.h"
#include "http/Limits.h"

#include <cstddef>
#include <list>
#include <memory>

namespace vantorel {

class HTTPConnection;

struct Intake {
  // Admitted bodies over kMaxBody (pictures from paired pages). No site holds more than a
  // third, so that one site's half-sent bodies cannot shut the others out.
  std::shared_ptr<BodyBudget> largeBodies =
      std::make_shared<BodyBudget>(kMaxBufferedBodies, kMaxBufferedBodies / 3);
  // What connections buffer of requests not yet handed on, past their first read buffer:
  // until then nobody knows whether the sender is paired.
  std::shared_ptr<BodyBudget> arriving = std::make_shared<BodyBudget>(kMaxArrivingBytes);
  // The connections whose request has not arrived yet, oldest first. Touched on the network
  // strand only. Past maxWaiting the oldest gives way to the newest.
  std::list<std::weak_ptr<HTTPConnection>> waiting;
  std::size_t maxWaiting = kMaxWaitingConnections;
};

}  // namespace vantorel
