#include "claude/Claude.h"
#include "server/Server.h"
#include "store/Store.h"

namespace vantorel {

// Never fails for want of pairing and never reads the body: a page without a token, or with
// someone else's, is simply told it is not paired.
asio::awaitable<void> VantorelServer::status(const Request& req, ConnPtr conn,
                                             const std::string& origin) {
  ClaudeState state = co_await claudeCheck().check(false);
  bool paired = Store::findPaired(origin, bearer(req)).has_value();
  conn->sendJSON(200,
                 J::object({{"ok", true},
                            {"name", "vantorel"},
                            {"version", VANTOREL_VERSION},
                            {"claudeInstalled", state.installed},
                            {"loggedIn", state.loggedIn},
                            {"paired", paired}}),
                 origin, false);
}

}  // namespace vantorel
