#include "app/Terminal.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    std::string script, file;
  } cases[] = {
      {"", "#!/bin/bash\nclear\n\necho\nread -r -p \"Press Return to close\"\n"},
      {"echo 'a \"b\"' \\\\ c\n'/tmp/it'\\''s/claude' auth login",
       "#!/bin/bash\nclear\necho 'a \"b\"' \\\\ c\n'/tmp/it'\\''s/claude' auth login\necho\n"
       "read -r -p \"Press Return to close\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::readFile(Terminal::write(c.script, tmp.path().string())), c.file);
}

TEST(Terminal, WritesNothingWhereItCannotAndStaysSilent) {
  test::TempDir tmp;
  test::writeFile(tmp / "file", "");
  std::string script = Terminal::write("true", tmp / "file");
  EXPECT_FALSE(fs::exists(script));
}

}  // namespace
}  // namespace vantorel
