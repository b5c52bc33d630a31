#include "base/J.h"
#include "base/JsonMember.h"
#include "base/Log.h"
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

// The outcome word of one run and the tokens it reported: set by the run's event callback,
// read by its end callback.
struct OutcomeBox {
  std::mutex l;
  std::string v = "ok";
  bool ended = false;  // a final event ("done" or "error") was relayed
  RunUse use;
  // Stop may come before the run exists (its start is still being set up); it is then carried
  // out as soon as the run is known.
  std::weak_ptr<ClaudeRun> run;
  bool stopped = false;
};

// The final event of a run that the user stopped.
std::string stoppedData() {
  return J::object({{"code", "stopped"}, {"message", "Stopped by the user."}});
}

// The tokens of a "done" event's usage (Claude Code's input_tokens and output_tokens).
RunUse useOf(const std::string& doneData) {
  RunUse use;
  auto data = nlohmann::json::parse(doneData, nullptr, false);
  if (!data.is_object()) return use;
  const nlohmann::json* usage = member(data, "usage");
  if (!usage || !usage->is_object()) return use;
  for (auto [key, into] : {std::pair{"input_tokens", &use.inputTokens},
                           std::pair{"output_tokens", &use.outputTokens}}) {
    const nlohmann::json* n = member(*usage, key);
    if (n && n->is_number_integer()) *into = n->get<std::int64_t>();
  }
  return use;
}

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
  request.schema = std::move(fields.schema);
  auto grant = co_await grantRun(origin);
  conn->startSSE(origin);
  startRun(
      std::move(grant), std::move(request), conn, origin, pairing->appName,
      [conn](const std::string& event, const std::string& data) { conn->sendEvent(event, data); });
}

asio::awaitable<VantorelServer::RunGrant> VantorelServer::grantRun(const std::string& origin) {
  ClaudeState claude = co_await check_.check(false);
  if (!claude.installed) throw HTTPError(503, "claude_missing", "Claude Code is not installed.");
  if (!claude.loggedIn) throw HTTPError(503, "not_logged_in", "Claude Code is not signed in.");
  if (!claude.path) throw HTTPError(503, "claude_missing", "Claude Code is not installed.");

  // Shared by site, as refusals are: the origins of one registrable domain are one caller.
  auto slot = runSlots_.tryTake(siteOf(origin).value_or(origin));
  if (!slot) {
    HTTPError busy(429, "busy", "Too many concurrent requests.");
    busy.retryAfter = static_cast<int>(RunSlots::kRetryAfter.count());
    throw busy;
  }
  co_return RunGrant{*claude.path, std::move(*slot)};
}

void VantorelServer::startRun(
    RunGrant grant, Prompt prompt, const ConnPtr& conn, const std::string& origin,
    const std::string& appName,
    std::function<void(const std::string& event, const std::string& data)> onEvent) {
  auto started = std::chrono::steady_clock::now();
  auto box = std::make_shared<OutcomeBox>();
  const std::uint64_t activityId = activity_.begin(origin, appName, [box] {
    std::shared_ptr<ClaudeRun> run;
    {
      std::lock_guard guard(box->l);
      box->stopped = true;
      run = box->run.lock();
    }
    if (run) run->kill();
  });
  auto relay = [box, onEvent = std::move(onEvent)](const std::string& event,
                                                   const std::string& data) {
    if (event == "error") {
      std::lock_guard guard(box->l);
      box->v = "error";
      box->ended = true;
    } else if (event == "done") {
      RunUse use = useOf(data);
      std::lock_guard guard(box->l);
      box->use = use;
      box->ended = true;
    }
    onEvent(event, data);
  };
  // Holds the server: the page may have its answer, and its server be let go, before the run is
  // counted.
  auto onEnd = [conn, box, relay, origin, appName, modelName = prompt.model.value_or("default"),
                started, self = shared_from_this(), activityId] {
    const auto endedAt = std::chrono::system_clock::now();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::string outcome;
    RunUse use;
    bool toldTheEnd;
    {
      std::lock_guard guard(box->l);
      outcome = box->stopped ? "stopped" : box->v;
      use = box->use;
      toldTheEnd = box->ended;
    }
    // A stopped run ends without a final event of its own; the page is told why, so that its
    // answer ends as every answer does and its client does not take the cut for a fault.
    if (outcome == "stopped" && !toldTheEnd) relay("error", stoppedData());
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed.count());
    std::string line = "Ask from " + origin + " (" + appName + ") model=" + modelName + " " +
                       seconds + "s " + outcome;
    Log::info(line);
    conn->finalSend(std::nullopt, false);
    // Every run counts in the site's history, however it ended, after the page has its answer;
    // a failed count loses no answer.
    if (auto failure = self->store_.recordUse(origin, use))
      Log::warning("Couldn't count the run of " + origin + ": " + *failure);
    // Last: whoever watches the activity finds the count on file once the run is over.
    self->activity_.end(activityId, {endedAt, origin, appName, modelName, outcome, elapsed.count(),
                                     use.inputTokens, use.outputTokens});
  };
  auto run = ClaudeRun::start(
      pool_, std::move(grant.slot), [&store = store_] { return store.sandboxDir(); },
      std::move(grant.claudePath), std::move(prompt), std::move(relay), std::move(onEnd), runLimits,
      spares());
  bool stopped;
  {
    std::lock_guard guard(box->l);
    box->run = run;
    stopped = box->stopped;
  }
  if (stopped) run->kill();
  conn->setOnDisconnect([run] { run->kill(); });
}

}  // namespace vantorel
