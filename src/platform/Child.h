// A child process: started in a process group of its own, killed when the agent ends however
// it ends, watched until it exits and always reaped. On any system: the child gets exactly
// the three descriptors asked for (nothing else the agent holds open), every signal at its
// default and none blocked, and its working directory never through a symbolic link. How the
// child is tied to the agent's life differs by system (see the layer's Child.cpp).
#pragma once

#include "platform/Fd.h"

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
    std::vector<std::string> args;    // without argv[0]
    std::optional<std::string> path;  // the child's PATH; the agent's own when absent
    std::optional<std::string> cwd;   // inherited when absent; never a symbolic link
    bool pipeIn = false;              // else the null device
    bool pipeErr = false;             // else the null device
  };
  struct Started {
    std::shared_ptr<Child> child;
    Fd in, out, err;  // the parent's ends, close-on-exec; in and err only when asked for
  };
  using ExitFn = std::function<void(ChildExit)>;

  // Starts the child from any thread. onExit is called once, on a thread of the pool, after
  // the child was reaped. On failure returns the system's description of it, naming the
  // program or the working directory that failed.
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
  // Whether the program the child runs was deleted or replaced on disk since it started: the
  // child goes on running the old one. False once reaped.
  bool imageReplaced();
  pid_t pid() const { return pid_; }

  // What the layer keeps for one child beside its id (a guard, the program's identity).
  struct Extra;
  Child(pid_t pid, std::shared_ptr<Extra> extra);
  ~Child();

  // For the layer's exit watch: reaps the child if it has ended and calls onExit; false when
  // it is still running.
  bool tryReap(const ExitFn& onExit);

 private:
  const pid_t pid_;
  const std::shared_ptr<Extra> extra_;
  std::mutex m_;
  bool reaped_ = false;  // guarded by m_
};

}  // namespace vantorel
