// The part of Child that any Unix system shares; spawn(), imageReplaced() and the layer's own
// state are in each layer's Child.cpp.
#include "platform/unix/ChildSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace vantorel {
namespace {

// The process groups of the children not yet reaped, for Child::killAll(), which runs in
// signal handlers: lock-free slots (0 is free), no allocation.
constexpr std::size_t kGroupSlots = 256;
std::array<std::atomic<pid_t>, kGroupSlots> liveGroups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

ChildExit exitOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};  // CLD_KILLED or CLD_DUMPED: the signal's number
}

// The names of the signals that end a process by default; others go by number alone.
const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

}  // namespace

namespace child_support {

std::vector<std::string> environment(const std::optional<std::string>& path) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (path && std::string_view(*e).starts_with("PATH=")) continue;
    env.emplace_back(*e);
  }
  if (path) env.push_back("PATH=" + *path);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void rememberGroup(pid_t id) {
  for (auto& group : liveGroups) {
    pid_t free = 0;
    if (group.compare_exchange_strong(free, id, std::memory_order_acq_rel)) return;
  }
  // All slots taken: the group is not killed with the agent's end, but the child itself still
  // dies with the agent (the layer ties it to the agent's life).
}

void forgetGroup(pid_t id) {
  for (auto& group : liveGroups) {
    pid_t expected = id;
    if (group.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

void watchByThread(const std::shared_ptr<Child>& child, Child::ExitFn onExit) {
  // It waits without reaping, and so without the lock that signal() takes meanwhile.
  std::thread([child, onExit = std::move(onExit)] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    child->tryReap(onExit);
  }).detach();
}

}  // namespace child_support

std::string describe(const ChildExit& exit, const std::string& who) {
  if (!exit.signaled) return who + " exited with code " + std::to_string(exit.code) + ".";
  std::string text = who + " was ended by signal " + std::to_string(exit.code);
  if (const char* name = signalName(exit.code)) text = text + " (" + name + ")";
  return text + ".";
}

void Child::killAll() {
  for (auto& group : liveGroups) {
    if (const pid_t id = group.load(std::memory_order_acquire); id > 0) ::kill(-id, SIGKILL);
  }
}

bool Child::tryReap(const ExitFn& onExit) {
  siginfo_t info{};
  {
    std::lock_guard lock(m_);
    if (reaped_) return true;
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    // Out of the registry before the reaping: until then the id cannot be reused, so that
    // killAll() never reaches someone else's group.
    child_support::forgetGroup(pid_);
    if (extra_) child_support::beforeReap(*extra_);
    if (rc == 0) {
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 &&
             errno == EINTR) {
      }
    }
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

}  // namespace vantorel
