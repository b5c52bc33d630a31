#include "platform/LoginShell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace vantorel {

std::string loginShell() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && found->pw_shell[0] == '/') {
    struct stat st {};
    if (::stat(found->pw_shell, &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(found->pw_shell, X_OK) == 0)
      return found->pw_shell;
  }
  return "/bin/sh";
}

}  // namespace vantorel
