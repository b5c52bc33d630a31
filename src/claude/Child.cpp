#include "claude/Child.h"

#include "claude/Capture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantorel {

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

// The process groups of the children not yet reaped, for Child::killAll(), which runs in
// signal handlers: lock-free slots (0 is free), no allocation. Child owns them: spawnHere()
// fills a slot, tryReap() empties it.
constexpr std::size_t kGroupSlots = 256;
std::array<std::atomic<pid_t>, kGroupSlots> liveGroups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void rememberGroup(pid_t id) {
  for (auto& group : liveGroups) {
    pid_t free = 0;
    if (group.compare_exchange_strong(free, id, std::memory_order_acq_rel)) return;
  }
  // All slots taken: the group is not killed with the agent's end, but the child itself still
  // dies with the agent through its parent-death signal.
}

void forgetGroup(pid_t id) {
  for (auto& group : liveGroups) {
    pid_t expected = id;
    if (group.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

// Everything the child needs, made ready before the clone: until its exec the child shares
// the agent's memory and makes system calls only.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;    // inherited when null
  int stdio[3] = {-1, -1, -1};  // become the child's descriptors 0, 1 and 2
  pid_t parent = 0;
  // Written by the child when a step fails, read by the parent after the clone returned.
  int error = 0;
  bool failedInCwd = false;
};

[[noreturn]] __attribute__((no_sanitize_address)) void childFails(ChildPlan& plan, bool inCwd) {
  plan.error = errno;
  plan.failedInCwd = inCwd;
  ::_exit(127);
}

// Runs in the child on a stack of its own, between the clone and the exec. No sanitizer
// instrumentation: it would mark the borrowed stack in the agent's shadow memory.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  // The agent's handlers must never run here, in its memory: every caught signal goes back to
  // its default, and so does SIGPIPE, which the agent ignores. Other ignored signals stay
  // ignored, as across any exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // the C library's own signals
    if (current.sa_handler == SIG_DFL) continue;
    if (current.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(sig, &byDefault, nullptr);
  }
  // A group of its own, so that SIGTERM and SIGKILL reach whatever the child starts.
  if (::setpgid(0, 0) != 0) childFails(plan, false);
  // The kernel kills the child when the agent ends, however it ends (SIGKILL included). Had
  // the agent already ended before this call, the child would have a new parent by now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFails(plan, false);
  if (::getppid() != plan.parent) ::_exit(127);

  int* fds = plan.stdio;
  // A source below 3 would be overwritten by an earlier dup2: move it out of the way first.
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 3 && (fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3)) < 0) childFails(plan, false);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(fds[i], i) < 0) childFails(plan, false);
  }
  if (plan.cwd) {
    // Never through a symbolic link in place of the directory.
    const int dir = ::open(plan.cwd, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 || ::fchdir(dir) != 0) childFails(plan, true);
  }
  // Nothing the agent holds open (sockets, other children's pipes) leaks into the child.
  ::closefrom(3);
  // Worker threads may run with signals blocked; the child must be able to receive SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  childFails(plan, false);
}

// Starts childMain in a new process and returns once it has called exec or ended, like
// vfork (posix_spawn cannot set the parent-death signal). -1 with errno on failure.
pid_t cloneChild(ChildPlan& plan) {
  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No signal may reach the child before it has reset the handlers; it unblocks them all
  // just before the exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  errno = cloneError;
  return pid;
}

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

std::string describe(const ChildExit& exit, const std::string& who) {
  if (!exit.signaled) return who + " exited with code " + std::to_string(exit.code) + ".";
  std::string text = who + " was ended by signal " + std::to_string(exit.code);
  if (const char* name = signalName(exit.code)) text = text + " (" + name + ")";
  return text + ".";
}

std::variant<Child::Started, std::string> Child::spawn(asio::thread_pool& pool,
                                                       const Launch& launch, ExitFn onExit) {
  // PR_SET_PDEATHSIG fires when the thread that started the child ends, not the process: the
  // children are started only on threads that live as long as the process, the main thread
  // and those of the worker pool (which the runs and the probes are on anyway). The pool is
  // the one the executable's main creates and keeps until the process exits.
  if (::gettid() == ::getpid() || pool.get_executor().running_in_this_thread()) {
    return spawnHere(pool, launch, std::move(onExit));
  }
  std::packaged_task<std::variant<Started, std::string>()> task(
      [&] { return spawnHere(pool, launch, std::move(onExit)); });
  auto result = task.get_future();
  asio::post(pool, [&task] { task(); });
  return result.get();
}

std::variant<Child::Started, std::string> Child::spawnHere(asio::thread_pool& pool,
                                                           const Launch& launch, ExitFn onExit) {
  // The agent ignores SIGPIPE so that writing to a child that has gone fails with EPIPE
  // instead of ending the agent; the children get the default back (see childMain).
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  Started started;
  Fd childIn, childOut, childErr;
  int err = makePipe(started.out, childOut);
  if (!err && launch.pipeIn) err = makePipe(childIn, started.in);
  if (!err && launch.pipeErr) err = makePipe(started.err, childErr);
  Fd devNull;
  if (!err && (!launch.pipeIn || !launch.pipeErr)) {
    devNull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) err = errno;
  }
  if (err) return std::generic_category().message(err);

  std::vector<std::string> argv{launch.exe};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = childEnvironment(launch.claudePath);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);

  ChildPlan plan;
  plan.exe = launch.exe.c_str();
  plan.argv = argvPointers.data();
  plan.envp = envPointers.data();
  plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
  plan.stdio[0] = launch.pipeIn ? childIn.get() : devNull.get();
  plan.stdio[1] = childOut.get();
  plan.stdio[2] = launch.pipeErr ? childErr.get() : devNull.get();
  plan.parent = ::getpid();

  const pid_t pid = cloneChild(plan);
  if (pid < 0) return launch.exe + ": " + std::generic_category().message(errno);
  if (plan.error != 0) {
    // The child has ended already (the clone returns only after its exec or its exit).
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return (plan.failedInCwd ? *launch.cwd : launch.exe) + ": " +
           std::generic_category().message(plan.error);
  }

  rememberGroup(pid);
  started.child = std::make_shared<Child>(pid);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  watch(pool, started.child, std::move(pidfd), std::move(onExit));
  return started;
}

void Child::killAll() {
  for (auto& group : liveGroups) {
    if (const pid_t id = group.load(std::memory_order_acquire); id > 0) ::kill(-id, SIGKILL);
  }
}

// Follows the child's exit through its pidfd.
struct Child::ExitWatch {
  asio::thread_pool& pool;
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
      watch(pool, child, Fd(), std::move(onExit));
      return;
    }
    arm();
  }
};

void Child::watch(asio::thread_pool& pool, const std::shared_ptr<Child>& child, Fd pidfd,
                  ExitFn onExit) {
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
  ExitWatch{pool, child, std::make_shared<asio::posix::stream_descriptor>(pool, pidfd.release()),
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
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    // Out of the registry before the reaping: until then the id cannot be reused, so that
    // killAll() never reaches someone else's group.
    forgetGroup(pid_);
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
