#include "claude/Claude.h"
#include "platform/LoginShell.h"
#include "platform/Paths.h"

#include "claude/RunLine.h"
#include "base/Runtime.h"
#include "base/Text.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>

namespace vantorel {

namespace ClaudeArgs {

std::vector<std::string> versionProbe() {
  return {"--version"};
}

std::vector<std::string> signInProbe() {
  return {"auth", "status", "--json"};
}

std::vector<std::string> promptRun(const std::optional<std::string>& systemFile,
                                   const std::optional<std::string>& model) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--tools",
                                "",
                                "--strict-mcp-config",
                                "--safe-mode",
                                "--disable-slash-commands",
                                "--no-session-persistence",
                                "--permission-prompts",
                                "none"};
  if (systemFile) {
    args.push_back("--system-prompt-file");
    args.push_back(*systemFile);
  } else {
    args.push_back("--system-prompt=");  // no system text at all, rather than Claude Code's own
  }
  if (model) {
    args.push_back("--model");
    args.push_back(*model);
  }
  return args;
}

}  // namespace ClaudeArgs

namespace {

// A regular file the current user may execute (a directory's search permission does not count).
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tab and the space separators: the white space within a line.
bool isHorizontalSpace(char32_t cp) {
  return cp == 0x09 || utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool isLineSeparator(char32_t cp) {
  return cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

}  // namespace

namespace ClaudeLocator {

std::string lastLine(std::string_view output) {
  std::string last;
  auto consider = [&](std::string_view piece) {
    // Trim horizontal space only, code point by code point.
    std::u32string cps;
    std::vector<std::size_t> offsets;
    std::size_t i = 0;
    while (i < piece.size()) {
      utf8proc_int32_t cp;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(piece.data() + i),
                                static_cast<utf8proc_ssize_t>(piece.size() - i), &cp);
      if (n <= 0) {
        cp = 0xFFFD;
        n = 1;
      }
      cps.push_back(static_cast<char32_t>(cp));
      offsets.push_back(i);
      i += static_cast<std::size_t>(n);
    }
    offsets.push_back(piece.size());
    std::size_t b = 0, e = cps.size();
    while (b < e && isHorizontalSpace(cps[b])) ++b;
    while (e > b && isHorizontalSpace(cps[e - 1])) --e;
    if (b < e) last = std::string(piece.substr(offsets[b], offsets[e] - offsets[b]));
  };
  std::size_t start = 0, i = 0;
  while (i < output.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(output.data() + i),
                              static_cast<utf8proc_ssize_t>(output.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (isLineSeparator(static_cast<char32_t>(cp))) {
      consider(output.substr(start, i - start));
      start = i + static_cast<std::size_t>(n);
    }
    i += static_cast<std::size_t>(n);
  }
  consider(output.substr(start));
  return last;
}

asio::awaitable<std::optional<std::string>> find(std::string shell, Seconds limit) {
  std::vector<std::string> args{"-lc", "command -v claude"};
  auto [ok, output] =
      co_await Proc::capture(std::move(shell), std::move(args), limit, std::nullopt);
  if (!ok) co_return std::nullopt;
  std::string line = lastLine(output);
  if (!line.starts_with('/') || !isExecutableFile(line)) co_return std::nullopt;
  co_return line;
}

asio::awaitable<std::optional<std::string>> find() {
  const std::string home = homeDirectory();
  for (const auto& candidate :
       {home + "/.local/bin/claude", home + "/.claude/local/claude",
        std::string("/opt/homebrew/bin/claude"), std::string("/usr/local/bin/claude")}) {
    if (isExecutableFile(candidate)) co_return candidate;
  }
  co_return co_await find(loginShell(), kShellLookupLimit);
}

}  // namespace ClaudeLocator

namespace {

// The outcome of one computation, awaited by any number of checks.
struct Computation {
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(const ClaudeState& state) = 0;
  };
  template <class Handler>
  struct WaiterFor : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(const ClaudeState& state) override {
      auto ex = asio::get_associated_executor(handler);
      // Resumed on the waiter's own executor, never inside the computation's completion.
      asio::post(ex, [h = std::move(handler), state]() mutable { std::move(h)(state); });
    }
    Handler handler;
  };

  std::mutex m;
  std::optional<ClaudeState> result;             // guarded by m
  std::vector<std::unique_ptr<Waiter>> waiters;  // guarded by m

  void complete(const ClaudeState& state) {
    std::vector<std::unique_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(m);
      result = state;
      waiting.swap(waiters);
    }
    for (auto& w : waiting) w->complete(state);
  }
};

template <class Token>
auto awaitComputation(std::shared_ptr<Computation> c, Token&& token) {
  return asio::async_initiate<Token, void(ClaudeState)>(
      [](auto handler, std::shared_ptr<Computation> c) {
        using Handler = decltype(handler);
        std::unique_lock lock(c->m);
        if (c->result) {
          const ClaudeState state = *c->result;
          lock.unlock();
          Computation::WaiterFor<Handler>(std::move(handler)).complete(state);
          return;
        }
        c->waiters.push_back(std::make_unique<Computation::WaiterFor<Handler>>(std::move(handler)));
      },
      token, std::move(c));
}

bool signedIn(const std::string& output) {
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const auto it = doc.find("loggedIn");
  if (it == doc.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number() && *it == 1;
}

asio::awaitable<ClaudeState> compute(ClaudeCheck::Limits limits) {
  ClaudeState state;
  state.at = std::chrono::system_clock::now();
  auto path = co_await ClaudeLocator::find();
  if (!path) co_return state;
  state.path = path;
  auto version = co_await Proc::capture(*path, ClaudeArgs::versionProbe(), limits.probe, path);
  state.installed = version.first;
  if (!state.installed) co_return state;
  // Only the output counts: the exit status of the sign-in probe is ignored.
  auto signIn = co_await Proc::capture(*path, ClaudeArgs::signInProbe(), limits.probe, path);
  state.loggedIn = signedIn(signIn.second);
  co_return state;
}

}  // namespace

struct ClaudeCheck::Impl {
  explicit Impl(Limits limits) : limits(limits) {}
  const Limits limits;
  std::mutex m;
  ClaudeState cache;                      // guarded by m
  std::shared_ptr<Computation> inflight;  // guarded by m

  // Freshness counts from the start of the computation; a clock set back counts as fresh.
  bool fresh(std::chrono::system_clock::time_point now) const {
    return now <
           cache.at + std::chrono::duration_cast<std::chrono::system_clock::duration>(limits.fresh);
  }
};

ClaudeCheck& ClaudeCheck::shared() {
  static auto* check = new ClaudeCheck();  // never destroyed: checks may run while exiting
  return *check;
}

ClaudeCheck::ClaudeCheck(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

ClaudeCheck::~ClaudeCheck() = default;

std::optional<ClaudeState> ClaudeCheck::fresh() const {
  std::lock_guard lock(impl_->m);
  if (!impl_->fresh(std::chrono::system_clock::now())) return std::nullopt;
  return impl_->cache;
}

asio::awaitable<ClaudeState> ClaudeCheck::check(bool force) {
  auto impl = impl_;
  std::shared_ptr<Computation> computation;
  bool startIt = false;
  std::optional<ClaudeState> cached;
  {
    std::lock_guard lock(impl->m);
    if (!force && impl->fresh(std::chrono::system_clock::now())) {
      cached = impl->cache;
    } else if (impl->inflight) {
      computation = impl->inflight;
    } else {
      computation = std::make_shared<Computation>();
      impl->inflight = computation;
      startIt = true;
    }
  }
  if (cached) co_return *cached;
  if (startIt) {
    const auto startedAt = std::chrono::system_clock::now();
    // The cache is updated here rather than by the starting check, so that it still happens
    // when that check's caller has gone away.
    auto done = [impl, computation, startedAt](std::exception_ptr e, ClaudeState state) {
      if (e) {
        ReportEscape{"Claude Code status check"}(e);
        state = ClaudeState{};
        state.at = startedAt;
      }
      {
        std::lock_guard lock(impl->m);
        impl->cache = state;
        impl->inflight.reset();
      }
      computation->complete(state);
    };
    asio::co_spawn(workerPool(), compute(impl->limits), std::move(done));
  }
  co_return co_await awaitComputation(computation, asio::use_awaitable);
}

namespace Runs {

std::mutex& l() {
  static auto* lock = new std::mutex;
  return *lock;
}

int& active() {
  static int count = 0;
  return count;
}

}  // namespace Runs

}  // namespace vantorel
