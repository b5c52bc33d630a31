// The bridge server: loopback listener, host and origin policy, routing and the endpoints.
#pragma once

#include "claude/ClaudeCheck.h"
#include "claude/RunSlots.h"
#include "http/HTTP.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vantorel {

struct ServerStatus {
  enum class Kind { starting, running, portInUse, failed };
  Kind kind = Kind::starting;
  std::uint16_t port = 0;  // portInUse only
  std::string message;     // failed only

  static ServerStatus starting() { return {}; }
  static ServerStatus running() { return {Kind::running, 0, {}}; }
  static ServerStatus portInUse(std::uint16_t p) { return {Kind::portInUse, p, {}}; }
  static ServerStatus failed(std::string m) { return {Kind::failed, 0, std::move(m)}; }

  bool operator==(const ServerStatus&) const = default;

  // The case name, with the port or the quoted message: running, portInUse(47821),
  // failed("Vantorel couldn't start: …").
  std::string describe() const;
};

// Hands the user's answer to a waiting pairing request. Copies share one answer: the first
// call delivers it, later calls do nothing, and if the last copy goes away unanswered the
// request is refused. When the requester goes away first, the question is withdrawn: the
// request ends without an answer and later answers do nothing. Callable from any thread.
class ApprovalReply {
  struct State;

 public:
  explicit ApprovalReply(std::function<void(bool)> deliver);
  void operator()(bool allowed) const;

  // Whether the requester has gone away: the question need not be put, or can be taken back.
  bool withdrawn() const;
  // Runs fn once when the question is withdrawn, on the thread that withdraws it, or at once
  // when it already has been. A later call replaces an fn that has not run.
  void onWithdrawn(std::function<void()> fn) const;

  // The requester's hold on the question: it can withdraw it without keeping it open, so a
  // reply dropped by everyone who was to answer it still refuses.
  class Withdrawal {
   public:
    // Ends the question without an answer: true when it was still open, false when it had
    // been answered (or dropped).
    bool operator()() const;
    // After an end that returned true, tells the reply's holders (withdrawn(), onWithdrawn).
    // A step of its own, so that the requester can first put its own state in order.
    void announce() const;

   private:
    friend class ApprovalReply;
    std::weak_ptr<State> state_;
  };
  Withdrawal withdrawal() const;

 private:
  std::shared_ptr<State> state_;
};

class VantorelServer : public std::enable_shared_from_this<VantorelServer> {
 public:
  using StatusHook = std::function<void(const ServerStatus&)>;
  // Asks the user whether appName at origin may pair; answers through the reply, possibly
  // much later and from any thread.
  using ApproveHook =
      std::function<void(const std::string& appName, const std::string& origin, ApprovalReply)>;
  using PairingsChangedHook = std::function<void()>;

  // A server with a status check of its own.
  static std::shared_ptr<VantorelServer> create();
  // A server whose endpoints consult this status check, which the caller may share.
  static std::shared_ptr<VantorelServer> create(ClaudeCheck check);
  virtual ~VantorelServer();

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // At most this many pairing questions are put to the user within any window of this length;
  // the requests past them are turned away as busy. VANTOREL_QUESTIONS_PER_MINUTE overrides
  // the number, for scripts that pair hundreds of times.
  static constexpr std::size_t kMaxQuestions = 5;
  static constexpr std::chrono::seconds kQuestionWindow{60};

  // Install the hooks before start(); they are read from several threads afterwards.
  // approve: a question that its requester withdraws is neither allowed nor refused; its reply
  // says so (ApprovalReply::onWithdrawn) and may then be dropped.
  StatusHook onStatus;
  ApproveHook approve;
  PairingsChangedHook onPairingsChanged;
  // How long a connection has to deliver its request; set before start(), shorter only in
  // tests.
  std::chrono::steady_clock::duration requestDeadline = kRequestDeadline;
  // What the question limit counts time by (tests step it); steady_clock when empty.
  Clock clock;

  static std::uint16_t configuredPort();

  // (Re)starts the listener on 127.0.0.1:port; the outcome arrives through onStatus.
  // Port 0 picks a free port (tests); localPort() then tells which.
  void start(std::uint16_t port);
  std::uint16_t localPort() const;

  // The dispatcher, called on the network queue: answers one request on conn exactly once.
  // What needs no waiting (refusals, preflights, unknown routes, a status whose answer is at
  // hand) is answered here; the endpoints that wait run as tasks on the worker pool.
  void dispatch(Request req, std::shared_ptr<HTTPConnection> conn, bool drain);

  // The serial queue "vantorel.net" shared by the listener and every connection.
  HTTPConnection::Strand queue() const { return queue_; }

  const ClaudeCheck& claudeCheck() const { return check_; }
  // The slots of the prompt runs; each ask holds one until its run ends.
  const RunSlots& runSlots() const { return runSlots_; }

 protected:
  // Protected and the endpoints virtual only so that tests can stand in their own endpoints.
  VantorelServer();
  explicit VantorelServer(ClaudeCheck check);

 private:
  struct Listener;
  void openListener(std::uint16_t port);
  void report(const ServerStatus& status) const;

  // The endpoints, each in its own source file. They answer on conn or throw HTTPError.
  using ConnPtr = std::shared_ptr<HTTPConnection>;
  virtual asio::awaitable<void> status(const Request& req, ConnPtr conn, const std::string& origin);
  virtual asio::awaitable<void> pair(const Request& req, ConnPtr conn, const std::string& origin);
  virtual asio::awaitable<void> unpair(const Request& req, ConnPtr conn, const std::string& origin);
  virtual asio::awaitable<void> ask(const Request& req, ConnPtr conn, const std::string& origin);
  // Answers a status request on the network queue when that takes no waiting; false when the
  // status endpoint must run.
  virtual bool statusAtOnce(const Request& req, const ConnPtr& conn, const std::string& origin);

  using Endpoint = asio::awaitable<void> (VantorelServer::*)(const Request&, ConnPtr,
                                                             const std::string&);
  static asio::awaitable<void> run(std::shared_ptr<VantorelServer> self, Endpoint endpoint,
                                   Request req, ConnPtr conn, bool drain);
  void beginPairing(const std::string& origin);

  HTTPConnection::Strand queue_;
  std::shared_ptr<Listener> listener_;  // touched on queue_ only
  std::atomic<std::uint16_t> boundPort_{0};
  std::mutex lock_;
  std::set<std::string> denied_;       // origins the user refused in this run
  std::set<std::string> deniedSites_;  // their registrable domains (siteOf)
  bool pairing_ = false;
  std::deque<std::chrono::steady_clock::time_point> asked_;  // questions in the last window
  std::size_t maxQuestions_ = kMaxQuestions;
  ClaudeCheck check_;
  RunSlots runSlots_;
};

}  // namespace vantorel
