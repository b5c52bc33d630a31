#include "app/Cli.h"
#include "platform/TempDir.h"
#include "store/Store.h"
#include "store/StorePairing.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace vantorel {
namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VANTOREL_HOME", home_.path().c_str(), 1); }

  Cli::Choice run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Cli::run(args, out_, err_);
  }

  test::TempDir home_;
  std::ostringstream out_, err_;
};

TEST_F(CliTest, ChoosesTheFrontEndWhenNoCommandIsGiven) {
  auto tray = run({});
  EXPECT_EQ(tray.exitStatus, std::nullopt);
  EXPECT_EQ(tray.frontEnd, Cli::FrontEnd::tray);
  auto console = run({"--headless"});
  EXPECT_EQ(console.exitStatus, std::nullopt);
  EXPECT_EQ(console.frontEnd, Cli::FrontEnd::console);
}

TEST_F(CliTest, HelpVersionAndWrongArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  } cases[] = {
      {{"--version"}, 0, "vantorel " VANTOREL_VERSION "\n", ""},
      {{"--headless", "sites"}, 2, "", "vantorel: unknown command '--headless'.\n\nUsage:"},
      {{"sites", "x"}, 2, "", "vantorel: sites takes no arguments but --json.\n\nUsage:"},
      {{"disconnect"}, 2, "", "vantorel: disconnect takes one ORIGIN, or --all.\n\nUsage:"},
      {{"disconnect", "a", "b"}, 2, "", "vantorel: disconnect takes one ORIGIN, or --all."},
      {{"bogus\x1b[2J\u202E"}, 2, "", "vantorel: unknown command 'bogus[2J'."},
      // Qt's options: where to set them instead.
      {{"-style", "Fusion"},
       2,
       "",
       "vantorel: unknown option '-style'. Qt's options are set in the environment, as in "
       "QT_STYLE_OVERRIDE=Fusion vantorel."},
  };
  for (const auto& c : cases) {
    auto choice = run(c.args);
    EXPECT_EQ(choice.exitStatus, c.status) << c.args[0];
    EXPECT_EQ(out_.str(), c.out) << c.args[0];
    EXPECT_TRUE(err_.str().starts_with(c.errStart)) << err_.str();
  }
  EXPECT_EQ(run({"--help"}).exitStatus, 0);
  EXPECT_TRUE(out_.str().starts_with("Usage: vantorel [--headless]\n")) << out_.str();
  EXPECT_NE(out_.str().find("disconnect ORIGIN"), std::string::npos);
  EXPECT_NE(out_.str().find("(default:\n                      its host and port)"),
            std::string::npos);
  EXPECT_NE(out_.str().find("QT_STYLE_OVERRIDE"), std::string::npos);
}

TEST_F(CliTest, SitesListsNameOriginPairingTimeAndHistoryInStoreOrder) {
  EXPECT_EQ(run({"sites"}).exitStatus, 0);
  EXPECT_EQ(out_.str(), "No connected sites\n");

  test::storePairing("https://b.example", "beta");
  // Names that steer the terminal or the reading order are listed without what does it.
  test::storePairing("http://localhost:3000", "Alpha\x1b]0;x\x07\u202E\u2066\u200B\u2028");
  ASSERT_EQ(test::currentStore().recordUse("https://b.example", {120, 30}), std::nullopt);
  ASSERT_EQ(test::currentStore().recordUse("https://b.example", {5, 7}), std::nullopt);
  EXPECT_EQ(run({"sites"}).exitStatus, 0);
  std::regex lines(
      "Alpha]0;x\thttp://"
      "localhost:3000\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\t0\t-\t0\t0\n"
      "beta\thttps://b.example\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\t2\t"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\t125\t37\n");
  EXPECT_TRUE(std::regex_match(out_.str(), lines)) << out_.str();

  // A pairing time missing or not text, as a hand-edited file may have it, shows as "-"; an
  // older file without the history reads as never used.
  test::writeFile(home_ / "pairings.json",
                  R"({"https://c.example": {"appName": "C"},)"
                  R"( "https://d.example": {"appName": "D", "createdAt": 5, "runs": "x"}})");
  EXPECT_EQ(run({"sites"}).exitStatus, 0);
  EXPECT_EQ(out_.str(),
            "C\thttps://c.example\t-\t0\t-\t0\t0\nD\thttps://d.example\t-\t0\t-\t0\t0\n");

  EXPECT_EQ(run({"sites", "--json"}).exitStatus, 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()), nlohmann::json::parse(R"([
    {"appName": "C", "origin": "https://c.example", "createdAt": null, "runs": 0,
     "lastUsedAt": null, "inputTokens": 0, "outputTokens": 0},
    {"appName": "D", "origin": "https://d.example", "createdAt": null, "runs": 0,
     "lastUsedAt": null, "inputTokens": 0, "outputTokens": 0}])"));
}

TEST_F(CliTest, StopNeedsARunningAgentAndAnOrigin) {
  ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);  // no agent listens there
  EXPECT_EQ(run({"stop"}).exitStatus, 1);
  EXPECT_EQ(err_.str(), "vantorel: Vantorel is not running.\n");
  EXPECT_EQ(run({"stop", "not an origin"}).exitStatus, 2);
  EXPECT_EQ(err_.str(), "vantorel: not an origin is not an origin.\n");
}

TEST_F(CliTest, DisconnectRemovesThroughTheStore) {
  test::storePairing("https://a.example", "A");
  test::storePairing("https://b.example", "B");

  EXPECT_EQ(run({"disconnect", "https://nope.example"}).exitStatus, 1);
  EXPECT_EQ(err_.str(), "vantorel: https://nope.example is not a connected site.\n");
  EXPECT_EQ(test::currentStore().list().size(), 2u);

  EXPECT_EQ(run({"disconnect", "https://a.example"}).exitStatus, 0);
  EXPECT_EQ(out_.str(), "Disconnected https://a.example.\n");
  EXPECT_EQ(test::sitesOf(test::currentStore().list()), (test::Sites{{"https://b.example", "B"}}));

  EXPECT_EQ(run({"disconnect", "https://a.example"}).exitStatus, 1) << "already gone";

  EXPECT_EQ(run({"disconnect", "--all"}).exitStatus, 0);
  EXPECT_EQ(out_.str(), "Disconnected all sites.\n");
  EXPECT_TRUE(test::currentStore().list().empty());
}

TEST_F(CliTest, PairPrintsAKeyThatWorksFromThatOriginOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string origin, name;
  } cases[] = {
      {{"pair", "http://localhost:5173"}, "http://localhost:5173", "localhost:5173"},
      {{"pair", "https://chat.example", "--name", "  Chat\u202E UI "},
       "https://chat.example",
       "Chat UI"},
      {{"pair", "chrome-extension://abcdefghijklmnop"},
       "chrome-extension://abcdefghijklmnop",
       "abcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(c.args).exitStatus, 0) << err_.str();
    const std::string printed = out_.str();
    ASSERT_TRUE(printed.ends_with("\n"));
    const std::string token = printed.substr(0, printed.size() - 1);
    EXPECT_EQ(token.find_first_of(" \t\n"), std::string::npos);
    auto found = test::currentStore().findPaired(c.origin, token);
    ASSERT_TRUE(found) << c.origin;
    EXPECT_EQ(found->appName, c.name);
    EXPECT_FALSE(test::currentStore().findPaired("http://other.example", token));
    EXPECT_EQ(err_.str(), "Paired " + c.name + " (" + c.origin +
                              "). The key is shown only this once and works only for requests "
                              "from that origin.\n");
  }
  // Pairing again replaces the earlier key.
  const std::string first = out_.str();
  ASSERT_EQ(run({"pair", "chrome-extension://abcdefghijklmnop"}).exitStatus, 0);
  EXPECT_FALSE(test::currentStore().findPaired("chrome-extension://abcdefghijklmnop",
                                               first.substr(0, first.size() - 1)));
  EXPECT_EQ(test::currentStore().list().size(), 3u);
}

TEST_F(CliTest, PairRefusesWhatPairingOverHTTPWouldRefuse) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{"pair", "http://localhost:5173/"}, "vantorel: http://localhost:5173/ is not an origin"},
      {{"pair", "HTTP://A.TEST"}, "vantorel: HTTP://A.TEST is not an origin"},
      {{"pair", "null"}, "vantorel: null is not an origin"},
      {{"pair", "https://a.test", "--name", " \u200B "}, "vantorel: --name must be 1-60"},
      {{"pair", "https://a.test", "--name", std::string(61, 'n')}, "vantorel: --name must be"},
      {{"pair"}, "vantorel: pair takes one ORIGIN and, after it, --name NAME.\n\nUsage:"},
      {{"pair", "https://a.test", "--name"}, "vantorel: pair takes one ORIGIN"},
      {{"pair", "https://a.test", "--label", "x"}, "vantorel: pair takes one ORIGIN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args).exitStatus, 2) << c.args.back();
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(err_.str().starts_with(c.errStart)) << err_.str();
  }
  EXPECT_TRUE(test::currentStore().list().empty());
}

// A directory where the rewrite's temporary file must go stops the write even for root, who
// ignores permission bits.
TEST_F(CliTest, FailedWriteExitsWithTheReasonAndKeepsEveryToken) {
  const std::string a = test::storePairing("https://a.example", "A");
  const std::string b = test::storePairing("https://b.example", "B");
  const std::string file = home_ / "pairings.json";
  const std::string before = test::readFile(file);
  std::filesystem::create_directories(file + "." + std::to_string(::getpid()) + ".tmp/occupied");

  for (const char* what : {"https://a.example", "--all"}) {
    EXPECT_EQ(run({"disconnect", what}).exitStatus, 1) << what;
    EXPECT_EQ(out_.str(), "") << what;
    EXPECT_EQ(err_.str(), "vantorel: Couldn't write pairings.json: File exists.\n") << what;
  }
  // No key is printed whose digest is not on file.
  EXPECT_EQ(run({"pair", "https://c.example"}).exitStatus, 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "vantorel: Couldn't write pairings.json: File exists.\n");
  EXPECT_EQ(test::readFile(file), before);
  EXPECT_TRUE(test::currentStore().findPaired("https://a.example", a));
  EXPECT_TRUE(test::currentStore().findPaired("https://b.example", b));
}

// A site paired under an origin that the agent no longer admits stays listed and can be
// disconnected.
TEST_F(CliTest, SiteUnderAnOriginNowRefusedStaysListedAndRemovable) {
  const std::string odd = "HTTPS://X.TEST/path";
  test::storePairing(odd, "Old");
  test::storePairing("https://x.test", "New");
  ASSERT_EQ(run({"sites"}).exitStatus, 0);
  EXPECT_NE(out_.str().find("Old\t" + odd + "\t"), std::string::npos) << out_.str();
  EXPECT_EQ(run({"disconnect", odd}).exitStatus, 0);
  EXPECT_EQ(test::sitesOf(test::currentStore().list()), (test::Sites{{"https://x.test", "New"}}));
}

}  // namespace
}  // namespace vantorel
