#include "platform/TempDir.h"
#include "platform/linux/AutostartEntry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr const char* kEntryName = "io.github.vantorel.Vantorel.desktop";

void makeProgram(const std::string& path) {
  writeFile(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// XDG_CONFIG_HOME in a temporary directory; an installed copy in bin/ (the search path of the
// tests) and another one in build/.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    fs::create_directories(dirs_ / "bin");
    fs::create_directories(dirs_ / "build");
    makeProgram(installed_);
    makeProgram(built_);
  }
  std::string entry() { return readFile(LoginItem::entryPath()); }
  std::string oldEntryPath() { return config_ / "autostart/vantorel.desktop"; }

  test::TempDir config_;
  test::TempDir dirs_;
  std::string bin_ = dirs_ / "bin";
  std::string installed_ = dirs_ / "bin/vantorel";
  std::string built_ = dirs_ / "build/vantorel";
};

std::string self() {
  return fs::read_symlink("/proc/self/exe").string();
}

TEST_F(LoginItemTest, EnablingWritesAnEntryThatStartsTheRunningProgram) {
  EXPECT_FALSE(LoginItem::enabled());
  EXPECT_EQ(LoginItem::entryPath(), config_ / "autostart/" + kEntryName);

  EXPECT_EQ(LoginItem::setEnabled(true), std::nullopt);
  EXPECT_TRUE(LoginItem::enabled());
  std::string text = entry();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_TRUE(contains(text, "\nType=Application\n")) << text;
  EXPECT_TRUE(contains(text, "\nIcon=io.github.vantorel.Vantorel\n")) << text;
  // The test program lies in the build folder, not on the standard PATH.
  EXPECT_TRUE(contains(text, "\nExec=" + LoginItem::execValue(self()) + "\n")) << text;
  EXPECT_TRUE(contains(text, "\nTryExec=" + self() + "\n")) << text;
  EXPECT_TRUE(contains(text, "\n# Starts " + self() + ", which is not the")) << text;

  EXPECT_EQ(LoginItem::setEnabled(false), std::nullopt);
  EXPECT_FALSE(LoginItem::enabled());
  EXPECT_FALSE(fs::exists(LoginItem::entryPath()));
  EXPECT_EQ(LoginItem::setEnabled(false), std::nullopt) << "disabling twice is not an error";
}

TEST_F(LoginItemTest, AnInstalledProgramIsStartedByName) {
  // Also when the name on the PATH is a link to the program, as in /usr/local/bin -> /opt.
  fs::create_directories(dirs_ / "links");
  fs::create_symlink(built_, dirs_ / "links/vantorel");

  std::vector<std::pair<std::string, std::string>> installs{{installed_, bin_},
                                                            {built_, dirs_ / "links"}};
  for (const auto& [program, path] : installs) {
    EXPECT_EQ(LoginItem::enable(program, path), std::nullopt);
    std::string text = entry();
    EXPECT_TRUE(contains(text, "\nExec=vantorel\n")) << text;
    // A session skips an entry whose TryExec is gone, as after `apt remove`.
    EXPECT_TRUE(contains(text, "\nTryExec=vantorel\n")) << text;
    EXPECT_FALSE(contains(text, "\n#")) << text;
    EXPECT_TRUE(contains(text, "\nIcon=io.github.vantorel.Vantorel\n")) << text;
    EXPECT_TRUE(LoginItem::enabledWith(path));
    EXPECT_FALSE(LoginItem::enabledWith(dirs_ / "build/none")) << "the name leads nowhere there";
  }
}

TEST_F(LoginItemTest, AnotherProgramOfTheNameFirstOnThePathIsNotStartedInstead) {
  std::string path = dirs_ / "build" + ":" + bin_;
  EXPECT_EQ(LoginItem::enable(installed_, path), std::nullopt);
  std::string text = entry();
  EXPECT_TRUE(contains(text, "\nExec=" + LoginItem::execValue(installed_) + "\n")) << text;
  EXPECT_TRUE(contains(text, "\n# Starts " + installed_ + ", which is not the vantorel on"))
      << text;
}

TEST_F(LoginItemTest, EntryWhoseProgramIsGoneReadsAsOffUntilEnabledAgain) {
  EXPECT_EQ(LoginItem::enable(built_, bin_), std::nullopt);
  EXPECT_TRUE(LoginItem::enabledWith(bin_));
  fs::remove_all(dirs_ / "build");
  EXPECT_FALSE(LoginItem::enabledWith(bin_));
  EXPECT_TRUE(fs::exists(LoginItem::entryPath())) << "reading never removes the entry";

  EXPECT_EQ(LoginItem::enable(installed_, bin_), std::nullopt);
  EXPECT_TRUE(contains(entry(), "\nExec=vantorel\n")) << entry();
  EXPECT_TRUE(LoginItem::enabledWith(bin_));
  fs::remove(installed_);
  EXPECT_FALSE(LoginItem::enabledWith(bin_));
}

// What a session's autostart runs, as dex (the XDG autostart runner of window-manager sessions)
// reads the entries: its dry run's output.
std::string autostartRun(const fs::path& config) {
  std::string command = "XDG_CONFIG_HOME='" + config.string() +
                        "' XDG_CONFIG_DIRS=/nonexistent dex --autostart --dry-run 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// After `apt remove` the entry stays in the user's folder: its TryExec makes sessions skip it
// rather than try to start a program that is gone.
TEST_F(LoginItemTest, SessionsSkipTheEntryOnceTheProgramIsGone) {
  EXPECT_EQ(LoginItem::enable(built_, bin_), std::nullopt);
  EXPECT_TRUE(contains(autostartRun(config_.path()), built_)) << autostartRun(config_.path());
  fs::remove(built_);
  EXPECT_EQ(autostartRun(config_.path()), "");
}

TEST_F(LoginItemTest, TheEntryOfEarlierVersionsCountsAndIsReplaced) {
  fs::create_directories(config_ / "autostart");
  writeFile(oldEntryPath(), "[Desktop Entry]\nExec=" + LoginItem::execValue(built_) + "\n");
  EXPECT_TRUE(LoginItem::enabledWith(bin_));

  EXPECT_EQ(LoginItem::enable(installed_, bin_), std::nullopt);
  EXPECT_FALSE(fs::exists(oldEntryPath())) << "it would start a second copy";
  EXPECT_TRUE(LoginItem::enabledWith(bin_));

  writeFile(oldEntryPath(), "[Desktop Entry]\nExec=" + LoginItem::execValue(built_) + "\n");
  EXPECT_EQ(LoginItem::setEnabled(false), std::nullopt);
  EXPECT_FALSE(fs::exists(oldEntryPath()));
  EXPECT_FALSE(LoginItem::enabledWith(bin_));
}

TEST_F(LoginItemTest, EnablingReplacesAnEntrySwitchedOffElsewhere) {
  fs::create_directories(config_ / "autostart");
  writeFile(LoginItem::entryPath(), "[Desktop Entry]\nExec=vantorel\nHidden=true\n");
  ASSERT_FALSE(LoginItem::enabledWith(bin_));
  EXPECT_EQ(LoginItem::enable(installed_, bin_), std::nullopt);
  EXPECT_TRUE(LoginItem::enabledWith(bin_));
}

TEST_F(LoginItemTest, FailureIsDescribedAndLeavesItOff) {
  writeFile(config_ / "autostart", "a file where the directory belongs");
  auto error = LoginItem::setEnabled(true);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(contains(*error, config_ / "autostart")) << *error;
  EXPECT_FALSE(LoginItem::enabled());
}

TEST_F(LoginItemTest, QuotedPathsLeadBackToTheProgram) {
  for (std::string name :
       {"My Apps", R"(a"b`c$d)", R"(a\b)", "50%", "tab\there", "new\nline", "x;y=z"}) {
    std::string program = dirs_ / ("build/" + name);
    makeProgram(program);
    EXPECT_EQ(LoginItem::enable(program, bin_), std::nullopt);
    EXPECT_TRUE(LoginItem::enabledWith(bin_)) << name << "\n" << entry();
    fs::remove(program);
    EXPECT_FALSE(LoginItem::enabledWith(bin_)) << name << "\n" << entry();
  }
}

struct EntryCase {
  const char* name;
  const char* body;  // {program} stands for an existing program outside the search path
  bool enabled;
};

void PrintTo(const EntryCase& c, std::ostream* out) {
  *out << '"' << c.body << '"';
}

class LoginItemEntryTest : public LoginItemTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LoginItemEntryTest, TheEntryDecidesWhetherItStarts) {
  std::string body = GetParam().body;
  for (auto at = body.find("{program}"); at != std::string::npos; at = body.find("{program}"))
    body.replace(at, 9, built_);
  fs::create_directories(config_ / "autostart");
  writeFile(LoginItem::entryPath(), body);
  EXPECT_EQ(LoginItem::enabledWith(bin_), GetParam().enabled) << body;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LoginItemEntryTest,
    ::testing::Values(
        EntryCase{"Program", "[Desktop Entry]\nExec={program}\n", true},
        EntryCase{"QuotedWithArgument", "[Desktop Entry]\nExec=\"{program}\" --headless\n", true},
        EntryCase{"SpacesAroundEquals", "[Desktop Entry]\nExec = {program}\n", true},
        EntryCase{"NameOnPath", "[Desktop Entry]\nExec=vantorel\n", true},
        EntryCase{"OtherNameOnPath", "[Desktop Entry]\nExec=vantorel-old\n", false},
        EntryCase{"MissingPath", "[Desktop Entry]\nExec=/nonexistent/vantorel\n", false},
        EntryCase{"RelativePath", "[Desktop Entry]\nExec=bin/vantorel\n", false},
        EntryCase{"UnclosedQuote", "[Desktop Entry]\nExec=\"{program}\n", false},
        EntryCase{"EmptyExec", "[Desktop Entry]\nExec=\n", false},
        EntryCase{"TryExecProgram", "[Desktop Entry]\nTryExec={program}\nExec={program}\n", true},
        EntryCase{"TryExecOnPath", "[Desktop Entry]\nTryExec=vantorel\nExec={program}\n", true},
        EntryCase{"TryExecMissingPath",
                  "[Desktop Entry]\nTryExec=/nonexistent/vantorel\nExec={program}\n", false},
        EntryCase{"TryExecOtherName", "[Desktop Entry]\nTryExec=vantorel-old\nExec={program}\n",
                  false},
        EntryCase{"NoExec", "[Desktop Entry]\nType=Application\n", false},
        EntryCase{"EmptyFile", "", false},
        EntryCase{"Hidden", "[Desktop Entry]\nExec={program}\nHidden=true\n", false},
        EntryCase{"NotHidden", "[Desktop Entry]\nExec={program}\nHidden=false\n", true},
        EntryCase{"GnomeDisabled",
                  "[Desktop Entry]\nExec={program}\nX-GNOME-Autostart-enabled=false\n", false},
        EntryCase{"GnomeEnabled",
                  "[Desktop Entry]\nExec={program}\nX-GNOME-Autostart-enabled=true\n", true},
        EntryCase{"OtherGroupFirst", "[Other]\nHidden=true\n[Desktop Entry]\nExec={program}\n",
                  true},
        EntryCase{"OtherGroupAfter", "[Desktop Entry]\nExec={program}\n[Other]\nHidden=true\n",
                  true},
        EntryCase{"OnlyOtherGroup", "[Other]\nExec={program}\n", false},
        EntryCase{"CommentedOut", "# Exec={program}\n[Desktop Entry]\n", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LoginItemTest, AProgramThatCannotRunReadsAsOff) {
  fs::permissions(built_, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(config_ / "autostart");
  for (const std::string& program : {built_, dirs_ / "build"}) {
    writeFile(LoginItem::entryPath(), "[Desktop Entry]\nExec=" + program + "\n");
    EXPECT_FALSE(LoginItem::enabledWith(bin_)) << program;
  }
}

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
