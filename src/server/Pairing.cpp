#include "server/VantorelServer.h"

#include "base/J.h"
#include "server/Checks.h"
#include "store/Store.h"

#include <algorithm>
#include <cstdio>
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

std::uint64_t VantorelServer::beginPairing(const std::string& origin) {
  const auto site = siteOf(origin);
  const auto now = clock ? clock() : std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  if (denied_.contains(origin) || (site && deniedSites_.contains(*site)))
    throw HTTPError(403, "denied", "This app was denied during this Vantorel run.");
  if (pairing_) throw HTTPError(409, "busy", "Another pairing request is waiting for approval.");
  while (!asked_.empty() && now - asked_.front().at >= kQuestionWindow) asked_.pop_front();
  const std::string& asker = site ? *site : origin;
  const auto fromAsker =
      std::count_if(asked_.begin(), asked_.end(), [&](const Asked& q) { return q.site == asker; });
  if (asked_.size() >= maxQuestions_ || static_cast<std::size_t>(fromAsker) >= maxQuestionsPerSite_)
    throw HTTPError(409, "busy", "Too many pairing requests. Try again later.");
  // Counted from now, so that no second request slips in; taken back if the question is
  // withdrawn before it is put.
  asked_.push_back({++questionsAsked_, now, asker});
  pairing_ = true;
  return questionsAsked_;
}

asio::awaitable<void> VantorelServer::pair(const Request& req, ConnPtr conn,
                                           const std::string& origin) {
  std::string appName = appNameOf(jsonBody(req));
  const std::uint64_t question = beginPairing(origin);
  // From here the slot is ours; it is given back on every way out, a thrown error included.
  struct Slot {
    VantorelServer& server;
    bool held = true;
    void release() {
      if (!std::exchange(held, false)) return;
      std::lock_guard guard(server.lock_);
      server.pairing_ = false;
    }
    ~Slot() { release(); }
  } slot{*this};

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
    if (!withdrawal.wasShown()) {
      std::lock_guard guard(lock_);
      std::erase_if(asked_, [question](const Asked& q) { return q.number == question; });
    }
    slot.release();
    withdrawal.announce();
    co_return;
  }
  if (answer == Answer::refused) {
    auto site = siteOf(origin);
    {
      std::lock_guard guard(lock_);
      denied_.insert(origin);
      if (site) deniedSites_.insert(std::move(*site));
    }
    throw HTTPError(403, "denied", "The user denied the request.");
  }

  Store::Creation created = store_.createPairing(origin, appName);
  // The internal error, never a token that is not on file and would be refused.
  if (!created.token) throw std::runtime_error(created.reason);
  const std::string& token = *created.token;
  std::string line = "Paired " + appName + " (" + origin + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (onPairingsChanged) onPairingsChanged();
  // Free before answering: a page that pairs again as soon as it has its token must not be
  // told that another pairing is waiting.
  slot.release();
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
