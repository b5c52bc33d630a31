// The portable POSIX layer's Child: posix_spawn, and in place of a kernel's parent-death signal
// a guard, a shell that waits on a pipe only the agent holds. When the agent ends, however it
// ends, the pipe reaches end of file and the guard kills the child's group; once the child
// has ended, the agent tells the guard to stand down before it reaps the child, so the guard
// never reaches a group whose id may have been reused.
#include "platform/Child.h"

#include "platform/FileStamp.h"
#include "platform/unix/ChildSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace vantorel {

struct Child::Extra {
  Fd lifeline;  // the write end of the guard's pipe
  pid_t guard = -1;
  std::string exe;
  std::optional<FileStamp> image;  // the program as it was when the child started
};

namespace {

constexpr const char* kGuardScript = "read -r _ || kill -s KILL -- \"-$1\"";

// Descriptors are made close-on-exec in two steps here; spawns run one at a time so that no
// other child inherits one in between.
std::mutex spawning;

int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  }
  return 0;
}

// Owns the attributes and file actions of one posix_spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A group of its own, every caught signal (and SIGPIPE, which the agent ignores) at its
  // default, none blocked; stdio become its descriptors 0, 1 and 2 and nothing else the agent
  // forgot to mark close-on-exec reaches it.
  int prepare(const int (&stdio)[3]) {
    sigset_t byDefault, none;
    sigemptyset(&byDefault);
    sigemptyset(&none);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_DFL) continue;
      if (current.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
      sigaddset(&byDefault, sig);
    }
    int err = ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!err) err = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (!err) err = ::posix_spawnattr_setsigdefault(&attr_, &byDefault);
    if (!err) err = ::posix_spawnattr_setsigmask(&attr_, &none);
    for (int i = 0; i < 3 && !err; ++i) {
      err = ::posix_spawn_file_actions_adddup2(&actions_, stdio[i], i);
    }
    if (!err) err = closeInherited();
    return err;
  }

  // The working directory, opened by the agent so that a symbolic link is refused.
  int changeTo(int dir) { return ::posix_spawn_file_actions_addfchdir_np(&actions_, dir); }

  int spawn(pid_t& pid, const char* exe, char* const* argv, char* const* envp) {
    return ::posix_spawn(&pid, exe, &actions_, &attr_, argv, envp);
  }

 private:
  int closeInherited() {
    DIR* dir = ::opendir("/dev/fd");
    if (!dir) return 0;  // nothing to learn: every descriptor of ours is close-on-exec anyway
    int err = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd < 3 || fd == ::dirfd(dir)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) {
        err = ::posix_spawn_file_actions_addclose(&actions_, fd);
        if (err) break;
      }
    }
    ::closedir(dir);
    return err;
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A source below 3 would be overwritten by an earlier dup2: a copy out of the way is used.
int aboveStandard(int fd, Fd& copy) {
  if (fd >= 3) return fd;
  copy = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy.get();
}

// The guard of child: its pipe's write end, or none when it could not be started.
std::optional<std::pair<Fd, pid_t>> startGuard(pid_t child, int devNull) {
  Fd readEnd, writeEnd;
  if (makePipe(readEnd, writeEnd) != 0) return std::nullopt;
  Fd inCopy, nullCopy;
  const int stdio[3] = {aboveStandard(readEnd.get(), inCopy), aboveStandard(devNull, nullCopy),
                        aboveStandard(devNull, nullCopy)};
  SpawnSetup setup;
  std::vector<std::string> argv{"/bin/sh", "-c", kGuardScript, "vantorel-guard",
                                std::to_string(child)};
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  auto argvPointers = child_support::pointers(argv);
  auto envPointers = child_support::pointers(env);
  pid_t pid = -1;
  if (setup.prepare(stdio) != 0 ||
      setup.spawn(pid, "/bin/sh", argvPointers.data(), envPointers.data()) != 0) {
    return std::nullopt;
  }
  return std::pair{std::move(writeEnd), pid};
}

}  // namespace

Child::Child(pid_t pid, std::shared_ptr<Extra> extra) : pid_(pid), extra_(std::move(extra)) {}
Child::~Child() = default;

void child_support::beforeReap(Child::Extra& extra) {
  if (extra.guard < 0) return;
  const char standDown = '\n';
  while (::write(extra.lifeline.get(), &standDown, 1) < 0 && errno == EINTR) {
  }
  extra.lifeline = Fd();
  while (::waitpid(extra.guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  extra.guard = -1;
}

std::variant<Child::Started, std::string> Child::spawn(asio::thread_pool& pool,
                                                       const Launch& launch, ExitFn onExit) {
  (void)pool;  // the exit is waited for on a thread of its own
  // The agent ignores SIGPIPE so that writing to a child that has gone fails with EPIPE
  // instead of ending the agent; the children get the default back.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  std::lock_guard lock(spawning);
  Started started;
  Fd childIn, childOut, childErr;
  int err = makePipe(started.out, childOut);
  if (!err && launch.pipeIn) err = makePipe(childIn, started.in);
  if (!err && launch.pipeErr) err = makePipe(started.err, childErr);
  Fd devNull;
  if (!err) {
    devNull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) err = errno;
  }
  if (err) return std::generic_category().message(err);

  Fd dir;
  if (launch.cwd) {
    // Never through a symbolic link in place of the directory.
    dir = Fd(::open(launch.cwd->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return *launch.cwd + ": " + std::generic_category().message(errno);
  }

  Fd copies[3];
  const int stdio[3] = {aboveStandard(launch.pipeIn ? childIn.get() : devNull.get(), copies[0]),
                        aboveStandard(childOut.get(), copies[1]),
                        aboveStandard(launch.pipeErr ? childErr.get() : devNull.get(), copies[2])};
  SpawnSetup setup;
  err = setup.prepare(stdio);
  if (!err && dir) err = setup.changeTo(dir.get());
  if (err) return launch.exe + ": " + std::generic_category().message(err);

  std::vector<std::string> argv{launch.exe};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = child_support::environment(launch.path);
  auto argvPointers = child_support::pointers(argv);
  auto envPointers = child_support::pointers(env);
  auto extra = std::make_shared<Extra>();
  extra->exe = launch.exe;
  extra->image = stampOf(launch.exe);
  pid_t pid = -1;
  err = setup.spawn(pid, launch.exe.c_str(), argvPointers.data(), envPointers.data());
  if (err) return launch.exe + ": " + std::generic_category().message(err);

  auto guard = startGuard(pid, devNull.get());
  if (!guard) {
    // A child that would outlive the agent is not started at all.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return launch.exe + ": its guard could not be started";
  }
  extra->lifeline = std::move(guard->first);
  extra->guard = guard->second;
  child_support::rememberGroup(pid);
  started.child = std::make_shared<Child>(pid, std::move(extra));
  child_support::watchByThread(started.child, std::move(onExit));
  return started;
}

bool Child::imageReplaced() {
  std::lock_guard lock(m_);
  if (reaped_ || !extra_->image) return false;
  return stampOf(extra_->exe) != extra_->image;
}

}  // namespace vantorel
