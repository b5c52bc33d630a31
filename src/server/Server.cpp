#include "server/Server.h"

#include "base/Runtime.h"
#include "platform/Preferences.h"
#include "server/Checks.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vantorel {
namespace {

constexpr std::uint16_t kDefaultPort = 47821;
constexpr const char* kStartFailure = "Vantorel couldn't start: ";
// How long the listener waits after a transient accept failure (out of descriptors or
// memory) before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// "-0" reads as 0; other negatives, a bare sign, other characters and values past 65535 fail.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The answer to a failed request: the HTTPError it threw, or a 500 for anything else.
HTTPError answerTo(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPError& e) {
    return e;
  } catch (...) {
    return HTTPError(500, "internal_error", "Internal error.");
  }
}

}  // namespace

// ----- ServerStatus -----

std::string ServerStatus::describe() const {
  switch (kind) {
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::portInUse:
      return "portInUse(" + std::to_string(port) + ")";
    case Kind::failed: {
      std::string out = "failed(\"";
      for (char c : message) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
  }
  return "starting";
}

// ----- ApprovalReply -----

struct ApprovalReply::State {
  std::function<void(bool)> deliver;  // touched only by whoever sets `ended`
  std::atomic<bool> ended{false};     // answered or withdrawn
  std::mutex lock;                    // guards the two below
  bool withdrawn = false;
  std::function<void()> onWithdrawn;

  ~State() {
    if (ended.exchange(true) || !deliver) return;
    try {
      deliver(false);  // nobody answered: the request is refused
    } catch (...) {
      // A destructor cannot pass the failure on; the waiting request is then left to its
      // peer's timeout, as with any failed send.
    }
  }
};

ApprovalReply::ApprovalReply(std::function<void(bool)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void ApprovalReply::operator()(bool allowed) const {
  if (state_->ended.exchange(true)) return;
  auto deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  if (deliver) deliver(allowed);
}

bool ApprovalReply::withdrawn() const {
  std::lock_guard guard(state_->lock);
  return state_->withdrawn;
}

void ApprovalReply::onWithdrawn(std::function<void()> fn) const {
  std::unique_lock guard(state_->lock);
  if (!state_->withdrawn) {
    state_->onWithdrawn = std::move(fn);
    return;
  }
  guard.unlock();
  if (fn) fn();
}

ApprovalReply::Withdrawal ApprovalReply::withdrawal() const {
  Withdrawal w;
  w.state_ = state_;
  return w;
}

bool ApprovalReply::Withdrawal::operator()() const {
  auto state = state_.lock();
  if (!state || state->ended.exchange(true)) return false;
  state->deliver = nullptr;  // the request ends without an answer
  return true;
}

void ApprovalReply::Withdrawal::announce() const {
  auto state = state_.lock();
  if (!state) return;  // nobody holds the reply any more: nobody to tell
  std::function<void()> fn;
  {
    std::lock_guard guard(state->lock);
    if (std::exchange(state->withdrawn, true)) return;
    fn = std::move(state->onWithdrawn);
    state->onWithdrawn = nullptr;
  }
  if (fn) fn();
}

// ----- VantorelServer -----

struct VantorelServer::Listener : std::enable_shared_from_this<Listener> {
  explicit Listener(const HTTPConnection::Strand& q) : acceptor(q), pause(q) {}
  void accept();

  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::weak_ptr<VantorelServer> server;
};

VantorelServer::VantorelServer() : VantorelServer(ClaudeCheck(workerPool())) {}

VantorelServer::VantorelServer(ClaudeCheck check)
    : queue_(asio::make_strand(networkContext().get_executor())), check_(std::move(check)) {
  if (const char* env = std::getenv("VANTOREL_QUESTIONS_PER_MINUTE"); env && *env) {
    std::size_t count = 0;
    auto [end, error] = std::from_chars(env, env + std::strlen(env), count);
    if (error == std::errc() && *end == '\0' && count > 0) maxQuestions_ = count;
  }
}

VantorelServer::~VantorelServer() {
  if (auto listener = std::move(listener_)) {
    asio::post(queue_, [listener] {
      asio::error_code ignored;
      listener->acceptor.close(ignored);
      listener->pause.cancel();
    });
  }
}

std::shared_ptr<VantorelServer> VantorelServer::create() {
  return std::shared_ptr<VantorelServer>(new VantorelServer());
}

std::shared_ptr<VantorelServer> VantorelServer::create(ClaudeCheck check) {
  return std::shared_ptr<VantorelServer>(new VantorelServer(std::move(check)));
}

std::uint16_t VantorelServer::configuredPort() {
  if (const char* env = std::getenv("VANTOREL_PORT"); env && *env) {
    if (auto port = parsePort(env); port && *port != 0) return *port;
  }
  long long preferred = Preferences::integer("port");
  if (preferred >= 1 && preferred <= 65535) return static_cast<std::uint16_t>(preferred);
  return kDefaultPort;
}

void VantorelServer::report(const ServerStatus& status) const {
  if (onStatus) onStatus(status);
}

void VantorelServer::start(std::uint16_t port) {
  report(ServerStatus::starting());
  asio::post(queue_, [self = shared_from_this(), port] { self->openListener(port); });
}

std::uint16_t VantorelServer::localPort() const {
  return boundPort_.load();
}

void VantorelServer::openListener(std::uint16_t port) {
  if (listener_) {
    asio::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_->pause.cancel();
    listener_.reset();
  }
  boundPort_ = 0;

  auto listener = std::make_shared<Listener>(queue_);
  listener->server = weak_from_this();
  auto& acceptor = listener->acceptor;
  asio::error_code error;
  acceptor.open(asio::ip::tcp::v4(), error);
  if (error) {
    report(ServerStatus::failed(kStartFailure + error.message()));
    return;
  }
  // Without it a restart right after serving fails for a minute: the agent closes its
  // connections first, so they linger in TIME_WAIT on this port. A live listener still
  // holds the port exclusively on Linux.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind({asio::ip::address_v4::loopback(), port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  listener_ = listener;
  if (error) {
    asio::error_code ignored;
    acceptor.close(ignored);
    if (error == asio::error::address_in_use) {
      report(ServerStatus::portInUse(port));
    } else {
      report(ServerStatus::failed(kStartFailure + error.message()));
    }
    return;
  }
  boundPort_ = acceptor.local_endpoint(error).port();
  report(ServerStatus::running());
  listener->accept();
}

void VantorelServer::Listener::accept() {
  acceptor.async_accept(
      [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (!self->acceptor.is_open()) return;  // cancelled by a restart or the server's end
        if (error) {
          // Out of descriptors or memory, or a connection reset before it was taken: none of
          // these ends the listener. Wait a little so that closing connections can free room.
          self->pause.expires_after(kAcceptPause);
          self->pause.async_wait([self](const asio::error_code& waited) {
            if (!waited) self->accept();
          });
          return;
        }
        auto server = self->server.lock();
        if (!server) {
          asio::error_code ignored;
          self->acceptor.close(ignored);
          return;
        }
        std::make_shared<HTTPConnection>(std::move(socket), server, server->queue_,
                                         server->requestDeadline)
            ->start();
        self->accept();
      });
}

// ----- The dispatcher -----

void VantorelServer::dispatch(Request req, std::shared_ptr<HTTPConnection> conn, bool drain) {
  // Set once host and origin have passed: from then on every answer carries CORS headers.
  const std::string* origin = nullptr;
  Endpoint endpoint = nullptr;
  try {
    origin = &admittedOrigin(req);
    if (req.method == "OPTIONS") {
      conn->sendNoContent(*origin);
      return;
    }
    // The method has capital letters only and the path no space, so comparing the two parts
    // equals comparing the key method + " " + path.
    static const struct {
      std::string_view method, path;
      Endpoint endpoint;
    } kRoutes[] = {
        {"GET", "/v1/status", &VantorelServer::status},
        {"POST", "/v1/pair", &VantorelServer::pair},
        {"DELETE", "/v1/pair", &VantorelServer::unpair},
        {"POST", "/v1/ask", &VantorelServer::ask},
    };
    for (const auto& route : kRoutes) {
      if (req.method == route.method && req.path == route.path) endpoint = route.endpoint;
    }
    if (!endpoint) throw HTTPError(404, "not_found", "Unknown endpoint.");
    if (endpoint == &VantorelServer::status && statusAtOnce(req, conn, *origin)) return;
  } catch (...) {
    conn->sendError(answerTo(std::current_exception()),
                    origin ? std::optional<std::string>(*origin) : std::nullopt, drain);
    return;
  }
  // The network thread is not one of the pool's, so the task starts there, never here.
  asio::co_spawn(workerPool(),
                 run(shared_from_this(), endpoint, std::move(req), std::move(conn), drain),
                 ReportEscape{"request"});
}

asio::awaitable<void> VantorelServer::run(std::shared_ptr<VantorelServer> self, Endpoint endpoint,
                                          Request req, ConnPtr conn, bool drain) {
  const std::string origin = *req.header("origin");  // admitted by the dispatcher
  try {
    co_await (self.get()->*endpoint)(req, conn, origin);
  } catch (...) {
    conn->sendError(answerTo(std::current_exception()), origin, drain);
  }
}

}  // namespace vantorel
