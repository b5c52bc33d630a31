#include "platform/TempDir.h"
#include "platform/linux/TerminalEmulators.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace vantorel {
namespace {

using Argv = std::vector<std::string>;

TerminalEmulator::Finder only(std::set<std::string> installed) {
  return [installed](const std::string& name) -> std::optional<std::string> {
    if (!installed.count(name)) return std::nullopt;
    return name.find('/') == std::string::npos ? "/usr/bin/" + name : name;
  };
}

TEST(TerminalEmulator, RunsTheScriptInTheFirstEmulatorFound) {
  struct Case {
    std::optional<std::string> terminal;
    std::set<std::string> installed;
    Argv argv;
  } cases[] = {
      {"kitty", {"kitty", "xterm"}, {"/usr/bin/kitty", "/s"}},
      {"/opt/st", {"/opt/st", "xterm"}, {"/opt/st", "-e", "/s"}},
      {"missing", {"xterm"}, {"/usr/bin/xterm", "-e", "/s"}},
      {"", {"konsole"}, {"/usr/bin/konsole", "-e", "/s"}},
      {std::nullopt, {"xterm", "xdg-terminal-exec"}, {"/usr/bin/xdg-terminal-exec", "/s"}},
      {std::nullopt,
       {"xterm", "x-terminal-emulator"},
       {"/usr/bin/x-terminal-emulator", "-e", "/s"}},
      {std::nullopt, {"xterm", "gnome-terminal"}, {"/usr/bin/gnome-terminal", "--", "/s"}},
      {std::nullopt, {"alacritty", "xfce4-terminal"}, {"/usr/bin/xfce4-terminal", "-x", "/s"}},
      {std::nullopt, {"alacritty", "xterm"}, {"/usr/bin/alacritty", "-e", "/s"}},
      {std::nullopt, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TerminalEmulator::command("/s", c.terminal, only(c.installed)), c.argv)
        << c.terminal.value_or("(unset)");
}

TEST(TerminalEmulator, FindsExecutablesOnPathOnly) {
  test::TempDir dir;
  test::writeFile(dir / "tool", "#!/bin/sh\n");
  test::writeFile(dir / "plain", "");
  ::chmod((dir / "tool").c_str(), 0755);
  std::filesystem::create_directory(dir / "folder");
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(TerminalEmulator::findOnPath("tool"), dir / "tool");
  EXPECT_EQ(TerminalEmulator::findOnPath(dir / "tool"), dir / "tool");
  EXPECT_EQ(TerminalEmulator::findOnPath("plain"), std::nullopt);
  EXPECT_EQ(TerminalEmulator::findOnPath("folder"), std::nullopt);
  EXPECT_EQ(TerminalEmulator::findOnPath(""), std::nullopt);
}

// A stand-in emulator records its arguments and its open descriptors.
TEST(TerminalEmulator, OpensDetachedWithoutOurDescriptors) {
  test::TempDir dir;
  std::string record = dir / "record";
  test::writeFile(dir / "xterm", "#!/bin/bash\necho \"$*\" > '" + record +
                                     ".tmp'\n/bin/ls /proc/$$/fd >> '" + record +
                                     ".tmp'\n/bin/mv '" + record + ".tmp' '" + record + "'\n");
  ::chmod((dir / "xterm").c_str(), 0755);
  ::setenv("PATH", dir.path().c_str(), 1);  // so that no installed emulator comes first
  ::unsetenv("TERMINAL");
  int inherited = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a socket may be
  ASSERT_GE(inherited, 3);

  ASSERT_TRUE(TerminalEmulator::open("/path/Vantorel.command"));
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string seen = test::readFile(record);
  ::close(inherited);

  ASSERT_TRUE(seen.starts_with("-e /path/Vantorel.command\n")) << seen;
  std::istringstream fds(seen.substr(seen.find('\n') + 1));
  for (std::string fd; std::getline(fds, fd);)
    EXPECT_NE(fd, std::to_string(inherited)) << "the emulator inherited our descriptor";
}

TEST(TerminalEmulator, OpenFailsWithoutAnyEmulator) {
  test::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  ::unsetenv("TERMINAL");
  EXPECT_FALSE(TerminalEmulator::open("/path/Vantorel.command"));
}

}  // namespace
}  // namespace vantorel
