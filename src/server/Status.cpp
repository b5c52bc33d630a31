#include "base/J.h"
#include "claude/ClaudeCheck.h"
#include "server/Checks.h"
#include "server/VantorelServer.h"
#include "store/Store.h"

namespace vantorel {

namespace {

std::string statusBody(const ClaudeState& state, bool paired) {
  return J::object({{"ok", true},
                    {"name", "vantorel"},
                    {"version", VANTOREL_VERSION},
                    {"claudeInstalled", state.installed},
                    {"loggedIn", state.loggedIn},
                    {"paired", paired}});
}

}  // namespace

// Never fails for want of pairing and never reads the body: a page without a token, or with
// someone else's, is simply told it is not paired.
asio::awaitable<void> VantorelServer::status(const Request& req, ConnPtr conn,
                                             const std::string& origin) {
  ClaudeState state = co_await check_.check(false);
  bool paired = store_.findPaired(origin, bearer(req)).has_value();
  conn->sendJSON(200, statusBody(state, paired), origin, false);
}

// Most status requests come while the Claude Code check is fresh and, with a token, while the
// pairing file is as last parsed: nothing to wait for. Reading a changed file is left to the
// pool.
bool VantorelServer::statusAtOnce(const Request& req, const ConnPtr& conn,
                                  const std::string& origin) {
  auto state = check_.fresh();
  if (!state) return false;
  auto paired = store_.pairedAtOnce(origin, bearer(req));
  if (!paired) return false;
  conn->sendJSON(200, statusBody(*state, *paired), origin, false);
  return true;
}

}  // namespace vantorel
