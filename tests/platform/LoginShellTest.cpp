#include "platform/LoginShell.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vantorel {
namespace {

TEST(LoginShell, IsTheShellOfThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  struct stat st {};
  const bool usable = entry->pw_shell && entry->pw_shell[0] == '/' &&
                      ::stat(entry->pw_shell, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::access(entry->pw_shell, X_OK) == 0;
  EXPECT_EQ(loginShell(), usable ? std::string(entry->pw_shell) : "/bin/sh");
}

// A user the password database does not know gets /bin/sh. Only root can become one.
TEST(LoginShell, WithoutAnEntryIsBinSh) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unknown user";
  uid_t unknown = 60000;
  while (::getpwuid(unknown)) ++unknown;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::setuid(unknown) != 0) ::_exit(2);
    const std::string shell = loginShell();
    const bool written =
        ::write(fds[1], shell.data(), shell.size()) == static_cast<ssize_t>(shell.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string shell;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) shell.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shell, "/bin/sh");
}

}  // namespace
}  // namespace vantorel
