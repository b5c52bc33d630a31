#include "server/PairingGate.h"

#include "http/HTTPError.h"
#include "server/Origin.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantorel {

PairingGate::PairingGate() {
  if (const char* env = std::getenv("VANTOREL_QUESTIONS_PER_MINUTE"); env && *env) {
    std::size_t count = 0;
    auto [end, error] = std::from_chars(env, env + std::strlen(env), count);
    if (error == std::errc() && *end == '\0' && count > 0) {
      maxQuestions_ = count;
      maxQuestionsPerSite_ = count;
    }
  }
}

PairingGate::Question::Question(Question&& other) noexcept
    : gate_(other.gate_), number_(other.number_), held_(std::exchange(other.held_, false)) {}

void PairingGate::Question::release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard guard(gate_->lock_);
  gate_->waiting_ = false;
}

void PairingGate::Question::withdrawUnseen() {
  std::lock_guard guard(gate_->lock_);
  std::erase_if(gate_->asked_, [this](const Asked& q) { return q.number == number_; });
}

PairingGate::Question PairingGate::begin(const std::string& origin, TimePoint now) {
  const auto site = siteOf(origin);
  std::lock_guard guard(lock_);
  if (denied_.contains(origin) || (site && deniedSites_.contains(*site)))
    throw HTTPError(403, "denied", "This app was denied during this Vantorel run.");
  if (waiting_) throw HTTPError(409, "busy", "Another pairing request is waiting for approval.");
  while (!asked_.empty() && now - asked_.front().at >= kQuestionWindow) asked_.pop_front();
  const std::string& asker = site ? *site : origin;
  const auto fromAsker =
      std::count_if(asked_.begin(), asked_.end(), [&](const Asked& q) { return q.site == asker; });
  if (asked_.size() >= maxQuestions_ || static_cast<std::size_t>(fromAsker) >= maxQuestionsPerSite_)
    throw HTTPError(409, "busy", "Too many pairing requests. Try again later.");
  // Counted from now, so that no second request slips in; taken back if the question is
  // withdrawn before it is put.
  asked_.push_back({++questionsAsked_, now, asker});
  waiting_ = true;
  return Question(*this, questionsAsked_);
}

void PairingGate::refuse(const std::string& origin) {
  auto site = siteOf(origin);
  std::lock_guard guard(lock_);
  denied_.insert(origin);
  if (site) deniedSites_.insert(std::move(*site));
}

}  // namespace vantorel
