#include "claude/Capture.h"

#include "base/Text.h"
#include "platform/Paths.h"
#include "platform/PipeStream.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vantorel {
namespace Proc {

std::string childPATH(const std::optional<std::string>& claudePath) {
  std::string path;
  if (claudePath) path = std::filesystem::path(*claudePath).parent_path().string() + ":";
  path += homeDirectory() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  return path;
}

namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

// What a captured run has seen so far; touched only on its strand.
struct Capture {
  explicit Capture(const Strand& strand)
      : wake(strand, std::chrono::steady_clock::time_point::max()), out(strand) {}
  std::string bytes;
  bool eof = false;
  std::optional<ChildExit> exit;
  asio::steady_timer wake;  // cancelled whenever something above changes
  PipeStream out;
  std::array<char, 16384> buffer;
};

void readMore(std::shared_ptr<Capture> c) {
  auto* raw = c.get();
  raw->out.async_read_some(asio::buffer(raw->buffer),
                           [c = std::move(c)](std::error_code ec, std::size_t n) mutable {
                             c->bytes.append(c->buffer.data(), n);
                             if (ec) {  // end of file, or closed by the capture itself
                               c->eof = true;
                               c->wake.cancel();
                               return;
                             }
                             readMore(std::move(c));
                           });
}

asio::awaitable<std::pair<bool, std::string>> captureOn(
    asio::thread_pool& pool, Strand strand, std::string exe, std::vector<std::string> args,
    Seconds timeout, std::optional<std::string> claudePath, Seconds grace) {
  using Clock = std::chrono::steady_clock;
  auto c = std::make_shared<Capture>(strand);
  auto onExit = [c, strand](ChildExit exit) {
    asio::post(strand, [c, exit] {
      c->exit = exit;
      c->wake.cancel();
    });
  };
  auto spawned =
      Child::spawn(pool, {exe, args, childPATH(claudePath), std::nullopt, false, false}, onExit);
  auto* started = std::get_if<Child::Started>(&spawned);
  if (!started) co_return std::pair<bool, std::string>{false, ""};
  c->out.assign(started->out.release());
  readMore(c);

  // SIGTERM at the limit; a child still there after the grace gets SIGKILL, and the run
  // stops waiting for end of file then, even if a descendant still holds the pipe.
  const auto termAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  const auto giveUpAt = termAt + std::chrono::duration_cast<Clock::duration>(grace);
  bool terminated = false;  // the time limit struck while the child still ran
  bool pastLimit = false;
  for (;;) {
    if (c->eof && c->exit) break;
    const auto now = Clock::now();
    if (now >= termAt && !pastLimit) {
      pastLimit = true;
      if (!c->exit) {
        terminated = true;
        started->child->signal(SIGTERM);
      }
    }
    if (now >= giveUpAt) {
      started->child->signal(SIGKILL);
      terminated = true;
      break;
    }
    c->wake.expires_at(pastLimit ? giveUpAt : termAt);
    std::error_code ec;
    co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  c->out.close();  // a read still pending ends with operation_aborted

  const bool ok = !terminated && c->exit && !c->exit->signaled && c->exit->code == 0;
  co_return std::pair<bool, std::string>{ok, Text::toValidUTF8(c->bytes)};
}

}  // namespace

asio::awaitable<std::pair<bool, std::string>> capture(asio::thread_pool& pool, std::string exe,
                                                      std::vector<std::string> args,
                                                      Seconds timeout,
                                                      std::optional<std::string> claudePath,
                                                      Seconds grace) {
  // The whole run lives on a strand of the pool; the caller only awaits its outcome.
  auto strand = asio::make_strand(pool);
  auto run = captureOn(pool, strand, std::move(exe), std::move(args), timeout,
                       std::move(claudePath), grace);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace Proc
}  // namespace vantorel
