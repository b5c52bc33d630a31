#include "platform/LoginItem.h"
#include "platform/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace vantorel {
namespace {

using test::readFile;
using test::writeFile;

class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  test::TempDir config;
};

std::string self() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST_F(LoginItemTest, EnablingWritesAnEntryThatStartsTheRunningProgram) {
  EXPECT_FALSE(LoginItem::enabled());
  EXPECT_EQ(LoginItem::entryPath(), config / "autostart/vantorel.desktop");

  EXPECT_EQ(LoginItem::setEnabled(true), std::nullopt);
  EXPECT_TRUE(LoginItem::enabled());
  std::string entry = readFile(LoginItem::entryPath());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
  EXPECT_NE(entry.find("\nExec=" + LoginItem::execValue(self()) + "\n"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;

  EXPECT_EQ(LoginItem::setEnabled(false), std::nullopt);
  EXPECT_FALSE(LoginItem::enabled());
  EXPECT_FALSE(std::filesystem::exists(LoginItem::entryPath()));
  EXPECT_EQ(LoginItem::setEnabled(false), std::nullopt) << "disabling twice is not an error";
}

TEST_F(LoginItemTest, EnablingReplacesAnEntrySwitchedOffElsewhere) {
  std::filesystem::create_directories(config / "autostart");
  writeFile(LoginItem::entryPath(), "[Desktop Entry]\nExec=old\nHidden=true\n");
  ASSERT_FALSE(LoginItem::enabled());
  EXPECT_EQ(LoginItem::setEnabled(true), std::nullopt);
  EXPECT_TRUE(LoginItem::enabled());
}

TEST_F(LoginItemTest, FailureIsDescribedAndLeavesItOff) {
  writeFile(config / "autostart", "a file where the directory belongs");
  auto error = LoginItem::setEnabled(true);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(config / "autostart"), std::string::npos) << *error;
  EXPECT_FALSE(LoginItem::enabled());
}

struct EntryCase {
  const char* body;
  bool enabled;
};

class LoginItemEntryTest : public LoginItemTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LoginItemEntryTest, SwitchesInTheEntryDecide) {
  std::filesystem::create_directories(config / "autostart");
  writeFile(LoginItem::entryPath(), GetParam().body);
  EXPECT_EQ(LoginItem::enabled(), GetParam().enabled) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LoginItemEntryTest,
    ::testing::Values(EntryCase{"[Desktop Entry]\nExec=x\n", true},
                      EntryCase{"[Desktop Entry]\nHidden=true\n", false},
                      EntryCase{"[Desktop Entry]\nHidden=false\n", true},
                      EntryCase{"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
                      EntryCase{"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
                      EntryCase{"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
                      EntryCase{"", true}));

TEST(LoginItemExec, QuotesThePathAsDesktopEntriesRequire) {
  struct Case {
    std::string program, exec;
  } cases[] = {
      {"/usr/bin/vantorel", R"("/usr/bin/vantorel")"},
      {"/opt/My Apps/vantorel", R"("/opt/My Apps/vantorel")"},
      // Inside the quotes ", `, $ and \ take a backslash; then every backslash is doubled.
      {R"(/a"b`c$d)", R"("/a\\"b\\`c\\$d")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/50%/v", R"("/50%%/v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginItem::execValue(c.program), c.exec) << c.program;
}

}  // namespace
}  // namespace vantorel
