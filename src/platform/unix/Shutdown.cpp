#include "platform/Shutdown.h"

#include "platform/Child.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vantorel::Shutdown {
namespace {

// The agent's own id: a process forked from it (to start a terminal, say) inherits the
// handler until its exec and must not kill the agent's children.
pid_t agent = 0;

void onSignal(int sig) {
  if (::getpid() == agent) Child::killAll();
  // SA_RESETHAND put the default action back: once the handler returns, the signal raised
  // here ends the process the way it would have ended anyway.
  ::raise(sig);
}

}  // namespace

void handleSignals() {
  agent = ::getpid();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = onSignal;
    handler.sa_flags = SA_RESETHAND;
    sigemptyset(&handler.sa_mask);
    ::sigaction(sig, &handler, nullptr);
  }
}

void quit() {
  Child::killAll();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vantorel::Shutdown
