#include "server/VantorelServer.h"

#include "base/Log.h"
#include "base/Runtime.h"
#include "http/HTTPError.h"
#include "http/Listener.h"
#include "platform/Limits.h"
#include "platform/Preferences.h"
#include "server/Checks.h"
#include "server/Dialect.h"
#include "store/Store.h"

#include <charconv>
#include <cstdlib>
#include <exception>

namespace vantorel {
namespace {

constexpr std::uint16_t kDefaultPort = 47821;
// Past this size a request's body is parsed into enough blocks that the memory is worth giving
// back once the request is done; smaller ones are the common case and cost nothing extra.
constexpr std::size_t kReturnMemoryAfter = 64 * 1024;
constexpr const char* kStartFailure = "Vantorel couldn't start: ";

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

// The error answer in the shape of the API the route speaks.
void sendFailure(HTTPConnection& conn, Dialect dialect, const HTTPError& error,
                 const std::optional<std::string>& origin, bool drain) {
  conn.sendJSON(error.status, errorBody(dialect, error), origin, drain,
                errorHeaders(dialect, error));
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

// ----- VantorelServer -----

VantorelServer::VantorelServer(Executors& executors, Store& store, ClaudeCheck check)
    : queue_(asio::make_strand(executors.network())),
      pool_(executors.pool()),
      store_(store),
      intake_(std::make_shared<Intake>()),
      portRetry_(queue_),
      check_(std::move(check)) {}

VantorelServer::~VantorelServer() {
  if (auto listener = std::move(listener_)) {
    asio::post(queue_, [listener] { listener->close(); });
  }
}

std::shared_ptr<VantorelServer> VantorelServer::create(Executors& executors, Store& store) {
  return create(executors, store, ClaudeCheck(executors.pool()));
}

std::shared_ptr<VantorelServer> VantorelServer::create(Executors& executors, Store& store,
                                                       ClaudeCheck check) {
  return std::shared_ptr<VantorelServer>(new VantorelServer(executors, store, std::move(check)));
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
  Log::info("Server status: " + status.describe());
  if (onStatus) onStatus(status);
}

std::shared_ptr<WarmSpares> VantorelServer::spares() {
  std::lock_guard lock(lock_);
  return spares_;
}

void VantorelServer::start(std::uint16_t port) {
  {
    std::lock_guard lock(lock_);
    if (!spares_) {
      spares_ = WarmSpares::create(pool_, warmSpares, spareLimits);
      // Spares follow Claude Code's coming and going as the checks find it.
      check_.watch([weak = std::weak_ptr<WarmSpares>(spares_)](const ClaudeState& state) {
        if (auto spares = weak.lock()) spares->claudeChecked(state);
      });
    }
  }
  report(ServerStatus::starting());
  asio::post(queue_, [self = shared_from_this(), port] { self->openListener(port, false); });
}

std::uint16_t VantorelServer::localPort() const {
  return boundPort_.load();
}

void VantorelServer::openListener(std::uint16_t port, bool retrying) {
  if (auto previous = std::move(listener_)) previous->close();
  portRetry_.cancel();
  const std::uint64_t opening = ++openings_;
  boundPort_ = 0;

  auto listener = std::make_shared<Listener>(queue_, weak_from_this(), requestDeadline, intake_);
  if (auto error = listener->open(port)) {
    if (error == asio::error::address_in_use) {
      if (!retrying) report(ServerStatus::portInUse(port));
      // Weak: a server that is gone stops retrying.
      portRetry_.expires_after(portRetryInterval);
      portRetry_.async_wait(
          [weak = weak_from_this(), port, opening](const asio::error_code& waited) {
            auto self = weak.lock();
            if (!waited && self && self->openings_ == opening) self->openListener(port, true);
          });
    } else {
      report(ServerStatus::failed(kStartFailure + error.message()));
    }
    return;
  }
  listener_ = listener;
  boundPort_ = listener->port();
  report(ServerStatus::running());
  listener->accept();
}

// ----- The dispatcher -----

void VantorelServer::admitBody(const Request& head, BodyAnswer answer) {
  const std::size_t limit = bodyLimitOf(head.method, head.path);
  const std::string* origin = nullptr;
  try {
    origin = &admittedOrigin(head);
  } catch (const HTTPError&) {
    // Refused unread; the dispatcher answers the request with the reason.
  }
  // Either way of sending the key counts here; each route then reads the ways it takes.
  std::optional<std::string> token = apiKey(head);
  if (limit <= kMaxBody || !origin || !token) {
    answer({});
    return;
  }
  // The bytes count against the site, as refusals and run slots do.
  BodyAdmission admitted{limit, siteOf(*origin).value_or(*origin)};
  if (auto paired = store_.pairedAtOnce(*origin, token)) {
    answer(*paired ? std::move(admitted) : BodyAdmission{});
    return;
  }
  // The file changed since it was last parsed, or another thread is using the copy: parsing it
  // again may wait, so not on the network thread.
  asio::post(pool_, [&store = store_, origin = *origin, token, admitted = std::move(admitted),
                     answer = std::move(answer)]() mutable {
    bool paired = false;
    try {
      paired = store.findPaired(origin, token).has_value();
    } catch (const std::exception& e) {
      // The body is then refused unread; the endpoint meets the same failure and answers it.
      Log::warning(std::string("Pairing lookup failed: ") + e.what());
    }
    answer(paired ? std::move(admitted) : BodyAdmission{});
  });
}

struct VantorelServer::Route {
  std::string_view method, path;
  std::string_view name;  // what a stand-in is told
  Endpoint endpoint;
  Dialect dialect;  // the shape of its error answers
};

void VantorelServer::handle(Request req, ConnPtr conn, bool drain) {
  // The method has capital letters only and the path no space, so comparing the two parts
  // equals comparing the key method + " " + path.
  static const Route kRoutes[] = {
      {"GET", "/v1/status", "status", &VantorelServer::status, Dialect::native},
      {"POST", "/v1/pair", "pair", &VantorelServer::pair, Dialect::native},
      {"DELETE", "/v1/pair", "unpair", &VantorelServer::unpair, Dialect::native},
      {"POST", "/v1/ask", "ask", &VantorelServer::ask, Dialect::native},
      {"POST", "/v1/chat/completions", "chat", &VantorelServer::apiPrompt, Dialect::openAI},
      {"POST", "/v1/responses", "responses", &VantorelServer::apiPrompt, Dialect::openAI},
      {"POST", "/v1/messages", "messages", &VantorelServer::apiPrompt, Dialect::anthropic},
      {"GET", "/v1/models", "models", &VantorelServer::models, Dialect::models},
  };
  const Route* route = nullptr;
  // An API client's request that no route takes is answered in the shape of the API whose path
  // it names; an unknown path under /v1/ in the shape whose members both APIs' clients read. A
  // preflight is no API call.
  Dialect dialect =
      req.path.starts_with("/v1/") && req.method != "OPTIONS" ? Dialect::models : Dialect::native;
  for (const auto& candidate : kRoutes) {
    if (req.path != candidate.path || req.method == "OPTIONS") continue;
    dialect = candidate.dialect;
    if (req.method == candidate.method) route = &candidate;
  }
  // Set once host and origin have passed: from then on every answer carries CORS headers.
  const std::string* origin = nullptr;
  try {
    origin = &admittedOrigin(req);
    if (req.method == "OPTIONS") {
      conn->sendNoContent(*origin, allowHeadersOf(req));
      return;
    }
    if (!route) throw HTTPError(404, "not_found", "Unknown endpoint.");
    if (route->endpoint == &VantorelServer::status && !endpointStandIn &&
        statusAtOnce(req, conn, *origin)) {
      return;
    }
  } catch (...) {
    sendFailure(*conn, dialect, answerTo(std::current_exception()),
                origin ? std::optional<std::string>(*origin) : std::nullopt, drain);
    return;
  }
  // The network thread is not one of the pool's, so the task starts there, never here.
  asio::co_spawn(pool_, run(shared_from_this(), *route, std::move(req), std::move(conn), drain),
                 ReportEscape{"request"});
}

asio::awaitable<void> VantorelServer::run(std::shared_ptr<VantorelServer> self, const Route& route,
                                          Request req, ConnPtr conn, bool drain) {
  const std::string origin = *req.header("origin");  // admitted by the dispatcher
  try {
    if (self->endpointStandIn) {
      self->endpointStandIn(route.name, req, conn, origin);
    } else {
      co_await (self.get()->*route.endpoint)(req, conn, origin);
    }
  } catch (...) {
    sendFailure(*conn, route.dialect, answerTo(std::current_exception()), origin, drain);
  }
  if (req.body.size() >= kReturnMemoryAfter) {
    // The body and its parsed tree are gone; a tree of many small values leaves the pages it
    // took in this thread's heap unless they are given back.
    req = Request{};
    Limits::returnFreeMemory();
  }
}

}  // namespace vantorel
