// The Linux layer's Child: a clone that shares the agent's memory until the exec (like vfork),
// the kernel's parent-death signal, and the exit followed through a pidfd.
#include "platform/Child.h"

#include "platform/unix/ChildSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantorel {

namespace {

int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return 0;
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

// PR_SET_PDEATHSIG fires when the thread that started the child ends, not the process: every
// child is started on a thread that lives as long as the process, the main thread or this
// launcher. The launcher belongs to the process, not to any object: it starts with the first
// child from another thread and is never stopped, and it is never destroyed, so that no
// destructor at exit pulls its queue from under it.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* const launcher = new Launcher;
    return *launcher;
  }

  template <class Task>
  auto run(Task task) {
    std::packaged_task<decltype(task())()> job(std::move(task));
    auto result = job.get_future();
    {
      std::lock_guard lock(m_);
      jobs_.emplace_back([&job] { job(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(m_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// Follows the child's exit through its pidfd.
struct ExitWatch {
  std::shared_ptr<Child> child;
  std::shared_ptr<asio::posix::stream_descriptor> pidfd;
  Child::ExitFn onExit;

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
      child_support::watchByThread(child, std::move(onExit));
      return;
    }
    arm();
  }
};

void watch(asio::thread_pool& pool, const std::shared_ptr<Child>& child, Fd pidfd,
           Child::ExitFn onExit) {
  // No pidfd (a kernel before 5.3): a thread of its own waits for the exit.
  if (!pidfd) return child_support::watchByThread(child, std::move(onExit));
  ExitWatch{child, std::make_shared<asio::posix::stream_descriptor>(pool, pidfd.release()),
            std::move(onExit)}
      .arm();
}

}  // namespace

struct Child::Extra {};

Child::Child(pid_t pid, std::shared_ptr<Extra> extra) : pid_(pid), extra_(std::move(extra)) {}
Child::~Child() = default;

void child_support::beforeReap(Child::Extra&) {}

namespace {

std::variant<Child::Started, std::string> spawnHere(asio::thread_pool& pool,
                                                    const Child::Launch& launch,
                                                    Child::ExitFn onExit) {
  // The agent ignores SIGPIPE so that writing to a child that has gone fails with EPIPE
  // instead of ending the agent; the children get the default back (see childMain).
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  Child::Started started;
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
  std::vector<std::string> env = child_support::environment(launch.path);
  auto argvPointers = child_support::pointers(argv);
  auto envPointers = child_support::pointers(env);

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

  child_support::rememberGroup(pid);
  started.child = std::make_shared<Child>(pid, nullptr);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  watch(pool, started.child, std::move(pidfd), std::move(onExit));
  return started;
}

}  // namespace

std::variant<Child::Started, std::string> Child::spawn(asio::thread_pool& pool,
                                                       const Launch& launch, ExitFn onExit) {
  if (::gettid() == ::getpid()) return spawnHere(pool, launch, std::move(onExit));
  return Launcher::instance().run([&] { return spawnHere(pool, launch, std::move(onExit)); });
}

bool Child::imageReplaced() {
  std::lock_guard lock(m_);
  if (reaped_) return false;
  // The kernel marks the link of a process whose executable file was removed or renamed over.
  const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  return std::string_view(target, static_cast<std::size_t>(n)).ends_with(" (deleted)");
}

}  // namespace vantorel
