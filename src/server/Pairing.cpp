#include "server/Server.h"

namespace vantorel {

asio::awaitable<void> VantorelServer::pair(const Request&, ConnPtr, const std::string&) {
  throw HTTPError(404, "not_found", "Unknown endpoint.");
  co_return;
}

asio::awaitable<void> VantorelServer::unpair(const Request&, ConnPtr, const std::string&) {
  throw HTTPError(404, "not_found", "Unknown endpoint.");
  co_return;
}

void VantorelServer::beginPairing(const std::string&) {
  throw HTTPError(404, "not_found", "Unknown endpoint.");
}

}  // namespace vantorel
