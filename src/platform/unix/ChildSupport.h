// What every Unix layer's Child shares: the environment and argument vectors, the registry of
// live process groups, the exit watch by a waiting thread. Private to src/platform.
#pragma once

#include "platform/Child.h"

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

namespace vantorel::child_support {

// The agent's environment with PATH replaced when path is given.
std::vector<std::string> environment(const std::optional<std::string>& path);

// The null-terminated vector of pointers into strings that exec takes.
std::vector<char*> pointers(std::vector<std::string>& strings);

// The process groups that killAll() reaches: a group is remembered once its child started and
// forgotten just before the child is reaped, while its id cannot have been reused.
void rememberGroup(pid_t id);
void forgetGroup(pid_t id);

// A thread of its own waits for the child's exit, without reaping it, then reaps it.
void watchByThread(const std::shared_ptr<Child>& child, Child::ExitFn onExit);

// The layer's last word before the child is reaped (its id is still the child's).
void beforeReap(Child::Extra& extra);

}  // namespace vantorel::child_support
