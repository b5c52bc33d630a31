// The pairing endpoints over loopback with a stand-in for the user's answer: the fixture of
// the pairing tests and of the tests of the limits on questions.
// Over the usual length: the stand-in for the user and the fixture that drives it belong
// together, and two test binaries share them.
#pragma once

#include "base/Runtime.h"
#include "server/VantorelServer.h"
#include "store/Store.h"
#include "store/TempHome.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kPage = "http://page.test";
inline const std::string kOther = "https://other.test:8443";

// Plays the user: records every question and answers it as its mode says.
class Approver {
 public:
  // hold: not answered until the test does; show: the same, the question put in front of the
  // user first (a hold is one still waiting its turn).
  enum class Mode { hold, show, allow, refuse, drop, fail };

  explicit Approver(Mode mode) : mode_(mode) {}

  VantorelServer::ApproveHook hook(const std::shared_ptr<Approver>& self) {
    return [self](const std::string& appName, const std::string& origin, ApprovalReply reply) {
      std::unique_lock lock(self->m_);
      self->asked_.push_back({appName, origin});
      self->changed_.notify_all();
      switch (self->mode_) {
        case Mode::show:
          reply.shown();
          [[fallthrough]];
        case Mode::hold:
          reply.onWithdrawn([weak = std::weak_ptr<Approver>(self)] {
            if (auto approver = weak.lock()) approver->withdrawn();
          });
          self->held_.push_back(std::move(reply));
          return;
        case Mode::allow:
          lock.unlock();
          reply(true);
          return;
        case Mode::refuse:
          lock.unlock();
          reply(false);
          return;
        case Mode::drop:
          return;
        case Mode::fail:
          throw std::runtime_error("the dialog could not be shown");
      }
    };
  }

  // Waits (bounded) until count questions have been asked; returns them all.
  std::vector<std::pair<std::string, std::string>> waitForQuestions(std::size_t count) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, 10s, [&] { return asked_.size() >= count; });
    return asked_;
  }
  std::size_t questions() {
    std::lock_guard lock(m_);
    return asked_.size();
  }
  // Waits (bounded) until count held questions have been withdrawn; returns how many were.
  int waitForWithdrawals(int count) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, 10s, [&] { return withdrawals_ >= count; });
    return withdrawals_;
  }

  // Answers the oldest held question from the calling thread; nullopt drops it unanswered.
  void answer(std::optional<bool> allowed) {
    std::optional<ApprovalReply> reply;
    {
      std::lock_guard lock(m_);
      ASSERT_FALSE(held_.empty());
      reply.emplace(std::move(held_.front()));
      held_.pop_front();
    }
    if (allowed) (*reply)(*allowed);
  }

 private:
  void withdrawn() {
    std::lock_guard lock(m_);
    ++withdrawals_;
    changed_.notify_all();
  }

  Mode mode_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::deque<ApprovalReply> held_;
  int withdrawals_ = 0;
};

// Counts onPairingsChanged calls, which come from request tasks.
class Changes {
 public:
  VantorelServer::PairingsChangedHook hook(const std::shared_ptr<Changes>& self) {
    return [self] {
      std::lock_guard lock(self->m_);
      ++self->count_;
      self->changed_.notify_all();
    };
  }
  int waitFor(int count) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
    return count_;
  }
  int count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int count_ = 0;
};

inline std::string pairRequest(const std::string& origin, const json& body) {
  return test::request("POST", "/v1/pair",
                       {{"Origin", origin}, {"Content-Type", "application/json"}}, body.dump());
}

inline std::string unpairRequest(const std::string& origin, std::optional<std::string> token) {
  test::Headers headers{{"Origin", origin}};
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  return test::request("DELETE", "/v1/pair", headers);
}

struct Answer {
  int status = 0;
  json body;
};

class PairingTest : public ::testing::Test {
 protected:
  // A server with the given answerer; nullopt installs no approve hook at all.
  void start(std::optional<Approver::Mode> mode) {
    store_.emplace(Store::defaultDataDir());  // a test may have chosen another directory
    server_ = VantorelServer::create(executors_, *store_);
    server_->clock = [this] { return std::chrono::steady_clock::time_point(elapsed_.load()); };
    if (mode) {
      approver_ = std::make_shared<Approver>(*mode);
      server_->approve = approver_->hook(approver_);
    }
    server_->onPairingsChanged = changes_->hook(changes_);
    port_ = test::startOnFreePort(*server_);
  }

  Answer send(const std::string& bytes) {
    auto r = test::exchange(port_, bytes);
    EXPECT_EQ(r.header("access-control-allow-origin") != nullptr, r.status != 0) << r.raw;
    Answer a{r.status, json::parse(r.body, nullptr, false)};
    return a;
  }
  Answer pair(const std::string& origin, const json& body) {
    return send(pairRequest(origin, body));
  }

  test::TempHome home_;
  std::optional<Store> store_;
  Executors executors_;
  std::shared_ptr<VantorelServer> server_;
  std::shared_ptr<Approver> approver_;
  std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
  std::uint16_t port_ = 0;
  std::atomic<std::chrono::steady_clock::duration> elapsed_{};  // the server's clock
};

inline void expectError(const Answer& a, int status, const std::string& code,
                        const std::string& message) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, json({{"error", {{"code", code}, {"message", message}}}})) << a.body;
}

}  // namespace vantorel::test
