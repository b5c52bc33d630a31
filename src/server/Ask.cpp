#include "server/Server.h"

namespace vantorel {

asio::awaitable<void> VantorelServer::ask(const Request&, ConnPtr, const std::string&) {
  throw HTTPError(404, "not_found", "Unknown endpoint.");
  co_return;
}

}  // namespace vantorel
