#include "claude/Proc.h"
#include "platform/Paths.h"

#include "claude/Claude.h"
#include "claude/RunLine.h"
#include "http/Runtime.h"
#include "http/Text.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantorel {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return 0;
}

// The parent's environment with PATH replaced.
std::vector<std::string> childEnvironment(const std::optional<std::string>& claudePath) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + Proc::childPATH(claudePath));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ChildExit exitOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};  // CLD_KILLED or CLD_DUMPED: the signal's number
}

}  // namespace

std::variant<Child::Started, std::string> Child::spawn(const Launch& launch, ExitFn onExit) {
  // The agent ignores SIGPIPE so that writing to a child that has gone fails with EPIPE
  // instead of ending the agent; the children get the default back below.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  Started started;
  Fd childIn, childOut, childErr;
  int err = makePipe(started.out, childOut);
  if (!err && launch.pipeIn) err = makePipe(childIn, started.in);
  if (!err && launch.pipeErr) err = makePipe(started.err, childErr);
  if (err) return std::generic_category().message(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.pipeIn) {
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
  if (launch.pipeErr) {
    posix_spawn_file_actions_adddup2(&actions, childErr.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());
  // Nothing the agent holds open (sockets, other children's pipes) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Worker threads may run with signals blocked; the child must be able to receive SIGTERM.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  // A group of its own, so that SIGTERM and SIGKILL reach whatever the child starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv{launch.exe};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = childEnvironment(launch.claudePath);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, launch.exe.c_str(), &actions, &attr, argvPointers.data(),
                             envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return launch.exe + ": " + std::generic_category().message(rc);

  started.child = std::make_shared<Child>(pid);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  watch(started.child, std::move(pidfd), std::move(onExit));
  return started;
}

// Follows the child's exit through its pidfd.
struct Child::ExitWatch {
  std::shared_ptr<Child> child;
  std::shared_ptr<asio::posix::stream_descriptor> pidfd;
  ExitFn onExit;

  void arm() {
    auto& fd = *pidfd;
    fd.async_wait(asio::posix::stream_descriptor::wait_read, std::move(*this));
  }
  void operator()(std::error_code ec) {
    // A readiness report can be spurious (say, a descriptor number that was closed while a
    // concurrent spawn still held it); only the wait status says that the child ended.
    if (child->tryReap(onExit)) return;
    if (ec) {
      // The wait itself failed: a thread waits instead.
      std::error_code ignored;
      pidfd->close(ignored);
      watch(child, Fd(), std::move(onExit));
      return;
    }
    arm();
  }
};

void Child::watch(const std::shared_ptr<Child>& child, Fd pidfd, ExitFn onExit) {
  if (!pidfd) {
    // No pidfd (a kernel before 5.3): a thread of its own waits for the exit. It waits without
    // reaping, and so without the lock that signal() takes meanwhile.
    std::thread([child, onExit = std::move(onExit)] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(child->pid_), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      child->tryReap(onExit);
    }).detach();
    return;
  }
  ExitWatch{child,
            std::make_shared<asio::posix::stream_descriptor>(workerPool(), pidfd.release()),
            std::move(onExit)}
      .arm();
}

bool Child::tryReap(const ExitFn& onExit) {
  siginfo_t info{};
  {
    std::lock_guard lock(m_);
    if (reaped_) return true;
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    reaped_ = true;
  }
  if (onExit) onExit(exitOf(info));
  return true;
}

void Child::signal(int sig) {
  std::lock_guard lock(m_);
  if (!reaped_) ::kill(-pid_, sig);
}

bool Child::running() {
  std::lock_guard lock(m_);
  return !reaped_;
}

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
  asio::posix::stream_descriptor out;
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

asio::awaitable<std::pair<bool, std::string>> captureOn(Strand strand, std::string exe,
                                                        std::vector<std::string> args,
                                                        Seconds timeout,
                                                        std::optional<std::string> claudePath,
                                                        Seconds grace) {
  using Clock = std::chrono::steady_clock;
  auto c = std::make_shared<Capture>(strand);
  auto onExit = [c, strand](ChildExit exit) {
    asio::post(strand, [c, exit] {
      c->exit = exit;
      c->wake.cancel();
    });
  };
  auto spawned = Child::spawn({exe, args, claudePath, std::nullopt, false, false}, onExit);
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

asio::awaitable<std::pair<bool, std::string>> capture(std::string exe,
                                                      std::vector<std::string> args,
                                                      Seconds timeout,
                                                      std::optional<std::string> claudePath,
                                                      Seconds grace) {
  // The whole run lives on a strand of the worker pool; the caller only awaits its outcome.
  auto strand = asio::make_strand(workerPool());
  auto run =
      captureOn(strand, std::move(exe), std::move(args), timeout, std::move(claudePath), grace);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace Proc
}  // namespace vantorel
