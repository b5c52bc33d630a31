// "Quit Vantorel" ends the agent at once, and its Claude Code children with it, down to what
// they started themselves.
#include "app/AppState.h"
#include "app/VantorelApp.h"
#include "base/Runtime.h"
#include "platform/Child.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantorel {
namespace {

// Gone, or a zombie left for someone else to reap.
bool processGone(long pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// In the process that quits: starts a child that starts a helper in its group, notes both
// ids in pidsFile, then chooses the row in the tray menu.
void startChildrenThenQuit(const std::string& pidsFile) {
  Executors executors;
  auto spawned = Child::spawn(
      executors.pool(),
      {"/bin/sh", {"-c", "sleep 60 & echo $$ $!; wait"}, std::nullopt, std::nullopt, false, false},
      nullptr);
  auto* started = std::get_if<Child::Started>(&spawned);
  if (!started) std::_Exit(2);
  std::string line;
  char c;
  while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line += c;
  std::ofstream(pidsFile) << line;

  AppState::Services services;
  Store store(Store::defaultDataDir());
  services.server = VantorelServer::create(executors, store);
  AppState state(services);
  VantorelApp shell(state);
  for (QAction* action : shell.menu().actions()) {
    if (action->text() == QStringLiteral("Quit Vantorel")) action->trigger();
  }
  std::_Exit(3);  // the row was not there, or did not end the process
}

TEST(QuitDeathTest, QuitFromTheMenuEndsTheChildren) {
  test::TempDir dir;
  ::setenv("VANTOREL_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const std::string pidsFile = dir / "pids";
  EXPECT_EXIT(startChildrenThenQuit(pidsFile), ::testing::ExitedWithCode(0), "");

  std::istringstream pids(test::readFile(pidsFile));
  long child = 0, helper = 0;
  ASSERT_TRUE(pids >> child >> helper);
  for (long pid : {child, helper}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processGone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(processGone(pid)) << pid;
    if (!processGone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
}  // namespace vantorel
