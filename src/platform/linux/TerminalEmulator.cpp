#include "platform/linux/TerminalEmulators.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace vantorel::TerminalEmulator {
namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How each emulator is told to run a program; most follow xterm's "-e".
std::vector<std::string> runFlags(const std::string& emulator) {
  std::string name = baseName(emulator);
  if (name == "xdg-terminal-exec" || name == "kitty") return {};
  if (name == "gnome-terminal") return {"--"};
  if (name == "xfce4-terminal") return {"-x"};
  return {"-e"};
}

}  // namespace

std::optional<std::string> findOnPath(const std::string& nameOrPath) {
  if (nameOrPath.empty()) return std::nullopt;
  if (nameOrPath.find('/') != std::string::npos) {
    if (isExecutableFile(nameOrPath)) return nameOrPath;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + nameOrPath;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> command(const std::string& script,
                                 const std::optional<std::string>& terminal, const Finder& find) {
  std::vector<std::string> names;
  if (terminal && !terminal->empty()) names.push_back(*terminal);
  names.insert(names.end(), kCandidates.begin(), kCandidates.end());
  for (const auto& name : names) {
    if (auto exe = find(name)) {
      std::vector<std::string> argv{*exe};
      for (auto& flag : runFlags(*exe)) argv.push_back(flag);
      argv.push_back(script);
      return argv;
    }
  }
  return {};
}

bool open(const std::string& script) {
  const char* terminal = std::getenv("TERMINAL");
  auto argv = command(script, terminal ? std::optional<std::string>(terminal) : std::nullopt);
  if (argv.empty()) return false;

  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;

  // Two forks, so that the emulator is adopted by init and never becomes our zombie.
  pid_t child = ::fork();
  if (child < 0) {
    ::close(devNull);
    return false;
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    // Our listening socket and pipes must not live on in a long-lived terminal window.
    ::close_range(3, ~0U, 0);
    // The ignored SIGPIPE and any blocked signals would otherwise reach the user's shell.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(devNull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace vantorel::TerminalEmulator
