#include "base/J.h"
#include "claude/ClaudeCheck.h"
#include "claude/ClaudeRun.h"
#include "server/Checks.h"
#include "server/VantorelServer.h"
#include "store/Store.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace vantorel {
namespace {

// The outcome word of one run: set by the run's event callback, read by its end callback.
struct OutcomeBox {
  std::mutex l;
  std::string v = "ok";
};

}  // namespace

asio::awaitable<void> VantorelServer::ask(const Request& req, ConnPtr conn,
                                          const std::string& origin) {
  // Pairing comes before the body, so an unpaired caller learns nothing about body rules.
  auto pairing = store_.findPaired(origin, bearer(req));
  if (!pairing) throw HTTPError(401, "unauthorized", "Not paired.");

  auto fields = askFieldsOf(jsonBody(req));
  if (fields.system.empty()) {
    fields.system = "You are a helpful assistant inside the app \"" + pairing->appName +
                    "\". Answer the user's request directly.";
  }
  auto request =
      Prompt::plainText(std::move(fields.prompt), std::move(fields.system), fields.model);
  request.earlier = std::move(fields.earlier);
  request.images = std::move(fields.images);
  auto grant = co_await grantRun();
  conn->startSSE(origin);
  startRun(
      std::move(grant), std::move(request), conn, origin, pairing->appName,
      [conn](const std::string& event, const std::string& data) { conn->sendEvent(event, data); });
}

asio::awaitable<VantorelServer::RunGrant> VantorelServer::grantRun() {
  ClaudeState claude = co_await check_.check(false);
  if (!claude.installed) throw HTTPError(503, "claude_missing", "Claude Code is not installed.");
  if (!claude.loggedIn) throw HTTPError(503, "not_logged_in", "Claude Code is not signed in.");
  if (!claude.path) throw HTTPError(503, "claude_missing", "Claude Code is not installed.");

  auto slot = runSlots_.tryTake();
  if (!slot) throw HTTPError(429, "busy", "Too many concurrent requests.");
  co_return RunGrant{*claude.path, std::move(*slot)};
}

void VantorelServer::startRun(
    RunGrant grant, Prompt prompt, const ConnPtr& conn, const std::string& origin,
    const std::string& appName,
    std::function<void(const std::string& event, const std::string& data)> onEvent) {
  auto started = std::chrono::steady_clock::now();
  auto box = std::make_shared<OutcomeBox>();
  auto relay = [box, onEvent = std::move(onEvent)](const std::string& event,
                                                   const std::string& data) {
    if (event == "error") {
      std::lock_guard guard(box->l);
      box->v = "error";
    }
    onEvent(event, data);
  };
  auto onEnd = [conn, box, origin, appName, modelName = prompt.model.value_or("default"), started] {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::string outcome;
    {
      std::lock_guard guard(box->l);
      outcome = box->v;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed.count());
    std::string line = "Ask from " + origin + " (" + appName + ") model=" + modelName + " " +
                       seconds + "s " + outcome + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    conn->finalSend(std::nullopt, false);
  };
  auto run = ClaudeRun::start(
      pool_, std::move(grant.slot), [&store = store_] { return store.sandboxDir(); },
      std::move(grant.claudePath), std::move(prompt), std::move(relay), std::move(onEnd));
  conn->setOnDisconnect([run] { run->kill(); });
}

}  // namespace vantorel
