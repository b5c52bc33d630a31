// A child process of the Claude Code integration: started in a process group of its own,
// killed by the kernel when the agent ends, watched through a pidfd and always reaped.
#pragma once

#include "claude/Fd.h"

#include <sys/types.h>
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantorel {

using Seconds = std::chrono::duration<double>;

// How long a child has between SIGTERM and SIGKILL.
inline constexpr Seconds kKillGrace{3.0};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  bool signaled = false;
  int code = 0;
};

// "<who> exited with code 1." or "<who> was ended by signal 9 (SIGKILL).", for a person.
std::string describe(const ChildExit& exit, const std::string& who);

class Child {
 public:
  struct Launch {
    std::string exe;
    std::vector<std::string> args;          // without argv[0]
    std::optional<std::string> claudePath;  // for the child's PATH
    std::optional<std::string> cwd;         // inherited when absent; never a symbolic link
    bool pipeIn = false;                    // else the null device
    bool pipeErr = false;                   // else the null device
  };
  struct Started {
    std::shared_ptr<Child> child;
    Fd in, out, err;  // the parent's ends; in and err only when asked for
  };
  using ExitFn = std::function<void(ChildExit)>;

  // Starts the child. onExit is called once, on a thread of the pool, after the child was
  // reaped. On failure returns the system's description of it. The child gets SIGKILL from
  // the kernel when the agent ends, whichever thread called this, provided that the pool's
  // threads live as long as the agent (see spawn in Child.cpp).
  static std::variant<Started, std::string> spawn(asio::thread_pool& pool, const Launch& launch,
                                                  ExitFn onExit);

  // SIGKILL to the process group of every child not yet reaped, so that nothing a child
  // started outlives the agent either. Async-signal-safe: for the agent's last moments, in a
  // signal handler or on Quit.
  static void killAll();

  // Sends sig to the child's process group, unless the child was already reaped (its id may
  // then belong to someone else).
  void signal(int sig);
  bool running();
  pid_t pid() const { return pid_; }

  explicit Child(pid_t pid) : pid_(pid) {}

 private:
  struct ExitWatch;

  static std::variant<Started, std::string> spawnHere(asio::thread_pool& pool, const Launch& launch,
                                                      ExitFn onExit);
  // Reaps the child if it has ended; false when it is still running.
  bool tryReap(const ExitFn& onExit);
  static void watch(asio::thread_pool& pool, const std::shared_ptr<Child>& child, Fd pidfd,
                    ExitFn onExit);

  const pid_t pid_;
  std::mutex m_;
  bool reaped_ = false;  // guarded by m_
};

}  // namespace vantorel
