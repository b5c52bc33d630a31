#include "app/Terminal.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace vantorel {
namespace {

namespace fs = std::filesystem;

unsigned mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Terminal, EachScriptGetsItsOwnPrivateDirectory) {
  test::TempDir tmp;
  ::umask(022);
  fs::path first = Terminal::write("true", tmp.path().string());
  fs::path second = Terminal::write("true", tmp.path().string());

  ASSERT_NE(first.parent_path(), second.parent_path());
  for (const fs::path& script : {first, second}) {
    EXPECT_EQ(script.filename(), "Vantorel.command");
    EXPECT_EQ(script.parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(script.parent_path().filename().string(),
                                 std::regex("vantorel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{4}-[0-9A-F]{12}")))
        << script;
    EXPECT_EQ(mode(script.parent_path()), 0700u);
    EXPECT_EQ(mode(script), 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(script.parent_path()), {}), 1)
        << "no temporary file is left behind";
  }
}

TEST(Terminal, ScriptSitsUnchangedBetweenTheFixedLines) {
  test::TempDir tmp;
  struct Case {
    std::string script, body;
  } cases[] = {
      {"", "\n"},
      {"echo 'a \"b\"' \\\\ c\n'/tmp/it'\\''s/claude' auth login",
       "echo 'a \"b\"' \\\\ c\n'/tmp/it'\\''s/claude' auth login\n"},
  };
  for (const auto& c : cases) {
    fs::path script = Terminal::write(c.script, tmp.path().string());
    EXPECT_EQ(test::readFile(script), "#!/bin/bash\nrm -rf -- '" + script.parent_path().string() +
                                          "'\nclear\n" + c.body +
                                          "echo\nread -r -p \"Press Return to close\"\n");
  }
}

// A script that starts takes its folder with it; Quit removes the folders of those that never
// started, and only those.
TEST(Terminal, NoFolderOutlivesItsScriptOrQuit) {
  test::TempDir tmp;
  fs::path ran = Terminal::write("echo ran", tmp.path().string());
  fs::path unrun = Terminal::write("true", tmp.path().string());
  test::writeFile(tmp / "vantorel-other", "");
  // At the end of its input, the last line's wait for Return fails: the status says nothing.
  std::string command = "bash '" + ran.string() + "' </dev/null >/dev/null 2>&1";
  ASSERT_NE(std::system(command.c_str()), -1);
  EXPECT_FALSE(fs::exists(ran.parent_path()));
  EXPECT_TRUE(fs::exists(unrun));
  Terminal::removeUnrun();
  EXPECT_FALSE(fs::exists(unrun.parent_path()));
  EXPECT_TRUE(fs::exists(tmp / "vantorel-other"));
}

TEST(Terminal, WritesNothingWhereItCannotAndStaysSilent) {
  test::TempDir tmp;
  test::writeFile(tmp / "file", "");
  std::string script = Terminal::write("true", tmp / "file");
  EXPECT_FALSE(fs::exists(script));
}

}  // namespace
}  // namespace vantorel
