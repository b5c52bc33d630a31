// The bridge server: loopback listener, host and origin policy, routing and the endpoints.
// Longer than the other headers on purpose: it is the one list of what the owner and the tests
// set before start() (hooks, limits, test seams) and of every endpoint the dispatcher routes
// to. The state of each concern lives in an object of its own (PairingGate, Activity,
// RunSlots, WarmSpares, Intake); the endpoints, one file each, reach the server only here.
#pragma once

#include "claude/ClaudeCheck.h"
#include "claude/ClaudeRun.h"
#include "claude/Prompt.h"
#include "claude/RunSlots.h"
#include "claude/WarmSpares.h"
#include "http/HTTPConnection.h"
#include "http/Intake.h"
#include "http/Limits.h"
#include "http/Request.h"
#include "http/RequestHandler.h"
#include "server/Activity.h"
#include "server/ApprovalReply.h"
#include "server/PairingGate.h"
#include "server/ServerStatus.h"
#include "store/Store.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

class Executors;

class Listener;

class VantorelServer : public RequestHandler, public std::enable_shared_from_this<VantorelServer> {
 public:
  using StatusHook = std::function<void(const ServerStatus&)>;
  // Asks the user whether appName at origin may pair; answers through the reply, possibly
  // much later and from any thread.
  using ApproveHook =
      std::function<void(const std::string& appName, const std::string& origin, ApprovalReply)>;
  using PairingsChangedHook = std::function<void()>;

  using ConnPtr = std::shared_ptr<HTTPConnection>;
  // Tests of the dispatcher and the listener only: answers in place of every endpoint, on the
  // worker pool as they would, given the endpoint's name ("status", "pair", "unpair", "ask");
  // it may throw as an endpoint does.
  using EndpointStandIn = std::function<void(std::string_view endpoint, const Request& req,
                                             ConnPtr conn, const std::string& origin)>;

  // The server makes its strand on the executors' network thread, and runs its request tasks
  // and its prompt runs on their pool; they and the store must outlive it. This one has a
  // status check of its own, on that pool.
  static std::shared_ptr<VantorelServer> create(Executors& executors, Store& store);
  // A server whose endpoints consult this status check, which the caller may share.
  static std::shared_ptr<VantorelServer> create(Executors& executors, Store& store,
                                                ClaudeCheck check);

  // The worker pool the server was given, for the work of its owner that may wait.
  asio::thread_pool& pool() const { return pool_; }
  // The pairings the server checks tokens against and writes new pairings to.
  Store& store() const { return store_; }
  // The runs going on and the last ones that ended; Stop goes through it.
  Activity& activity() { return activity_; }
  ~VantorelServer() override;
  VantorelServer(const VantorelServer&) = delete;
  VantorelServer& operator=(const VantorelServer&) = delete;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Install the hooks before start(); they are read from several threads afterwards.
  // approve: a question that its requester withdraws is neither allowed nor refused; its reply
  // says so (ApprovalReply::onWithdrawn) and may then be dropped.
  StatusHook onStatus;
  ApproveHook approve;
  PairingsChangedHook onPairingsChanged;
  // How long a connection has to deliver its request; set before start(), shorter only in
  // tests.
  std::chrono::steady_clock::duration requestDeadline = kRequestDeadline;
  // While another program holds the port, the listener tries again this often, until it
  // listens or start() is called again. Set before start(), shorter only in tests.
  static constexpr std::chrono::seconds kPortRetryInterval{3};
  std::chrono::steady_clock::duration portRetryInterval = kPortRetryInterval;
  // How long a prompt run may take and how long its child has after SIGTERM; set before
  // start(), shorter only in tests.
  ClaudeRun::Limits runLimits;
  // How many warm Claude Code processes wait for the next prompts (settings.ini's
  // `warmSpares`); set before start(), in tests.
  int warmSpares = WarmSpares::configuredCount();
  WarmSpares::Limits spareLimits;
  // What the pairing question limits (PairingGate) count time by (tests step it);
  // steady_clock when empty.
  Clock clock;
  // Set before start(), in tests only.
  EndpointStandIn endpointStandIn;

  static std::uint16_t configuredPort();

  // (Re)starts the listener on 127.0.0.1:port; the outcome arrives through onStatus.
  // Port 0 picks a free port (tests); localPort() then tells which. A port in use is tried
  // again every portRetryInterval; only the outcome that ends the retries is reported.
  void start(std::uint16_t port);
  std::uint16_t localPort() const;

  // The dispatcher, called by the connection on the network queue: answers one request on
  // conn exactly once. What needs no waiting (refusals, preflights, unknown routes, a status
  // whose answer is at hand) is answered here; the endpoints that wait run as tasks on the
  // worker pool.
  void handle(Request req, ConnPtr conn, bool drain) override;
  // A body over kMaxBody is read only for a route that takes one (bodyLimitOf) and a request
  // from an admitted origin with that origin's token; anything else is refused unread.
  void admitBody(const Request& head, BodyAnswer answer) override;

  // The bytes of large bodies held; its cap is smaller only in tests.
  BodyBudget& bodyBudget() const { return *intake_->largeBodies; }
  // What the connections share while their requests arrive; smaller only in tests, set before
  // start().
  Intake& intake() const { return *intake_; }

  // The serial queue "vantorel.net" shared by the listener and every connection.
  HTTPConnection::Strand queue() const { return queue_; }

  const ClaudeCheck& claudeCheck() const { return check_; }
  // The slots of the prompt runs; each ask holds one until its run ends.
  const RunSlots& runSlots() const { return runSlots_; }
  // The warm Claude Code processes, once start() made them; the runs take them.
  std::shared_ptr<WarmSpares> spares();

 private:
  VantorelServer(Executors& executors, Store& store, ClaudeCheck check);
  // retrying: called by the retry timer, which reports nothing while the port stays in use.
  void openListener(std::uint16_t port, bool retrying);
  void report(const ServerStatus& status) const;

  // The endpoints, each in its own source file. They answer on conn or throw HTTPError.
  asio::awaitable<void> status(const Request& req, ConnPtr conn, const std::string& origin);
  asio::awaitable<void> pair(const Request& req, ConnPtr conn, const std::string& origin);
  asio::awaitable<void> unpair(const Request& req, ConnPtr conn, const std::string& origin);
  asio::awaitable<void> ask(const Request& req, ConnPtr conn, const std::string& origin);
  // The routes of the OpenAI and Anthropic APIs' prompts, each read by its path.
  asio::awaitable<void> apiPrompt(const Request& req, ConnPtr conn, const std::string& origin);
  asio::awaitable<void> models(const Request& req, ConnPtr conn, const std::string& origin);

  // What every prompt route shares once the caller is known to be paired and the body is
  // read: Claude Code must be ready (else 503) and a run slot free for origin's site (else
  // 429, with Retry-After)...
  struct RunGrant {
    std::string claudePath;
    RunSlots::Ticket slot;
  };
  asio::awaitable<RunGrant> grantRun(const std::string& origin);
  // ...then the route begins its answer and the run starts, its events going to onEvent. From
  // there on the request always ends through the run, which closes the connection. (Not a
  // coroutine: g++ 12 mishandles callbacks passed by value to one.)
  void startRun(RunGrant grant, Prompt prompt, const ConnPtr& conn, const std::string& origin,
                const std::string& appName,
                std::function<void(const std::string& event, const std::string& data)> onEvent);
  // Answers a status request on the network queue when that takes no waiting; false when the
  // status endpoint must run.
  bool statusAtOnce(const Request& req, const ConnPtr& conn, const std::string& origin);

  using Endpoint = asio::awaitable<void> (VantorelServer::*)(const Request&, ConnPtr,
                                                             const std::string&);
  struct Route;
  static asio::awaitable<void> run(std::shared_ptr<VantorelServer> self, const Route& route,
                                   Request req, ConnPtr conn, bool drain);

  HTTPConnection::Strand queue_;
  asio::thread_pool& pool_;
  Store& store_;
  std::shared_ptr<Listener> listener_;  // touched on queue_ only
  std::shared_ptr<Intake> intake_;      // shared by the connections of every listener
  asio::steady_timer portRetry_;        // touched on queue_ only
  // Counts the openings, so that a retry already due when start() was called again is dropped.
  std::uint64_t openings_ = 0;  // touched on queue_ only
  std::atomic<std::uint16_t> boundPort_{0};
  std::mutex lock_;  // guards spares_
  PairingGate pairingGate_;
  ClaudeCheck check_;
  RunSlots runSlots_;
  std::shared_ptr<WarmSpares> spares_;  // made by the first start(), guarded by lock_
  Activity activity_;
};

}  // namespace vantorel
