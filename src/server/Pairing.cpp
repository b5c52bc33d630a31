#include "server/VantorelServer.h"

#include "base/J.h"
#include "base/Log.h"
#include "server/Checks.h"
#include "store/Store.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace vantorel {
namespace {

enum class Answer { refused, allowed, withdrawn };

// Turns the callback-style hook into something a coroutine can await: the task suspends, no
// thread waits, and the answer resumes it on its own executor from whichever thread answers.
// The requester's connection ending first withdraws the question, and the task resumes with
// `withdrawn`; withdrawal then announces it to whoever holds the reply.
template <typename CompletionToken>
auto asyncApprove(const VantorelServer::ApproveHook& hook, std::string appName, std::string origin,
                  std::shared_ptr<HTTPConnection> conn, ApprovalReply::Withdrawal& withdrawal,
                  CompletionToken&& token) {
  auto initiation = [&hook, conn, &withdrawal](auto handler, std::string name,
                                               std::string pageOrigin) {
    using Handler = decltype(handler);
    // ApprovalReply copies its deliverer, and the handler may only move.
    auto shared = std::make_shared<Handler>(std::move(handler));
    // Keeps the task's executor from running out of work while the user thinks.
    auto work = asio::prefer(asio::get_associated_executor(*shared),
                             asio::execution::outstanding_work.tracked);
    // Runs once: the reply either delivers an answer or is withdrawn, never both.
    auto resume = [shared, work](Answer answer) {
      asio::post(work, [shared, answer] { std::move (*shared)(answer); });
    };
    ApprovalReply reply(
        [resume](bool allowed) { resume(allowed ? Answer::allowed : Answer::refused); });
    withdrawal = reply.withdrawal();
    // The connection reads on while the request waits, so a page that closes it is noticed
    // here at once. The connection holds the withdrawal only weakly: a reply that everyone
    // else dropped still refuses.
    conn->setOnDisconnect([withdraw = reply.withdrawal(), resume] {
      if (withdraw()) resume(Answer::withdrawn);
    });
    try {
      hook(name, pageOrigin, std::move(reply));
    } catch (...) {
      // The initiation must not throw once the task has suspended. A hook that failed has
      // dropped its reply, which then refuses; one that kept a copy may still answer.
    }
  };
  return asio::async_initiate<CompletionToken, void(Answer)>(std::move(initiation), token,
                                                             std::move(appName), std::move(origin));
}

}  // namespace

asio::awaitable<void> VantorelServer::pair(const Request& req, ConnPtr conn,
                                           const std::string& origin) {
  std::string appName = appNameOf(jsonBody(req));
  PairingGate::Question question =
      pairingGate_.begin(origin, clock ? clock() : std::chrono::steady_clock::now());

  Answer answer = Answer::refused;
  ApprovalReply::Withdrawal withdrawal;
  if (approve) {
    auto asked = asyncApprove(approve, appName, origin, conn, withdrawal, asio::use_awaitable);
    answer = co_await std::move(asked);
  }
  if (answer == Answer::withdrawn) {
    // The page is gone: nobody to hand a token to, and nothing the user refused. The slot is
    // free before the question disappears, so a page that asks again then is not turned away.
    // A question the user never saw takes nobody's share of the questions.
    if (!withdrawal.wasShown()) question.withdrawUnseen();
    question.release();
    withdrawal.announce();
    co_return;
  }
  if (answer == Answer::refused) {
    pairingGate_.refuse(origin);
    throw HTTPError(403, "denied", "The user denied the request.");
  }

  Store::Creation created = store_.createPairing(origin, appName);
  // The internal error, never a token that is not on file and would be refused.
  if (!created.token) throw std::runtime_error(created.reason);
  const std::string& token = *created.token;
  Log::info("Paired " + appName + " (" + origin + ")");
  if (onPairingsChanged) onPairingsChanged();
  // Free before answering: a page that pairs again as soon as it has its token must not be
  // told that another pairing is waiting.
  question.release();
  conn->sendJSON(200, J::object({{"token", token}}), origin, false);
}

asio::awaitable<void> VantorelServer::unpair(const Request& req, ConnPtr conn,
                                             const std::string& origin) {
  auto token = bearer(req);
  if (!store_.findPaired(origin, token)) throw HTTPError(401, "unauthorized", "Not paired.");
  // Answering "ok" while the pairing is still on file would report a failed write as success.
  // Not paired any more means another remover came first: gone all the same.
  if (auto removal = store_.removePairing(origin); removal.outcome == Store::Removal::failed)
    throw std::runtime_error(removal.reason);
  if (onPairingsChanged) onPairingsChanged();
  conn->sendJSON(200, J::object({{"ok", true}}), origin, false);
  co_return;
}

}  // namespace vantorel
