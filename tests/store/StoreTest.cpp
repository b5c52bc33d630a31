#include "platform/Child.h"
#include "store/Store.h"
#include "store/StoreDetail.h"
#include "store/StorePairing.h"
#include "store/TempHome.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace vantorel {

void PrintTo(const Store::Removal& r, std::ostream* os) {
  *os << "{" << r.outcome << ", \"" << r.reason << "\"}";
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::storePairing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kOrigin = "https://app.example:8443";
const Store::Removal kRemoved{Store::Removal::removed, {}};
const Store::Removal kNotPaired{Store::Removal::notPaired, {}};

Store::Removal failedWith(const std::string& reason) {
  return {Store::Removal::failed, "Couldn't write pairings.json: " + reason + "."};
}

// A listed pairing by what a person sees of it; createdAt is the time of the test run.
auto site(const std::string& origin, const std::string& appName) {
  return AllOf(Field(&PairingInfo::origin, origin), Field(&PairingInfo::appName, appName));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Every entry of the data directory: regular files with their bytes, anything else by kind.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out[name] = "file:" + text.str();
    } else {
      out[name] = e.is_directory() ? "dir" : "other";
    }
  }
  return out;
}

// Whether text has the shape of pattern, where '9' stands for any digit and 'f' for any
// lower-case hexadecimal digit.
bool shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'f' ? !(digit || (c >= 'a' && c <= 'f'))
                            : c != pattern[i])
      return false;
  }
  return true;
}

class StoreTest : public ::testing::Test {
 protected:
  test::TempHome home_;
};

TEST_F(StoreTest, DataDirectoryIsCreatedPrivateAndStartsEmpty) {
  EXPECT_FALSE(fs::exists(home_.dir()));
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, std::string(64, 'a')));
  EXPECT_FALSE(fs::exists(home_.dir())) << "reads create nothing";
  EXPECT_EQ(test::currentStore().dataDir(), home_.dir());
  EXPECT_EQ(modeOf(home_.dir()), 0700u);

  // Restricted again on every call and every write.
  ::chmod(home_.dir().c_str(), 0755);
  test::currentStore().dataDir();
  EXPECT_EQ(modeOf(home_.dir()), 0700u);
  ::chmod(home_.dir().c_str(), 0755);
  EXPECT_EQ(test::currentStore().removeAllPairings(), kRemoved);
  EXPECT_EQ(modeOf(home_.dir()), 0700u);
  fs::remove_all(home_.dir());
  storePairing(kOrigin, "App");
  EXPECT_EQ(modeOf(home_.dir()), 0700u);

  // The sandbox is private when made, and an existing one keeps its mode.
  std::string sandbox = test::currentStore().sandboxDir();
  EXPECT_EQ(sandbox, home_.dir() + "/sandbox");
  EXPECT_EQ(modeOf(sandbox), 0700u);
  ::chmod(sandbox.c_str(), 0750);
  test::currentStore().sandboxDir();
  EXPECT_EQ(modeOf(sandbox), 0750u);
}

// Claude Code works in the sandbox: an entry there that is not a directory of its own is
// refused, never followed.
TEST_F(StoreTest, SandboxThatIsNotADirectoryIsRefused) {
  const std::string sandbox = test::currentStore().dataDir() + "/sandbox";
  const std::string elsewhere = home_.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, sandbox);
  EXPECT_THROW(test::currentStore().sandboxDir(), std::runtime_error);
  fs::remove(sandbox);
  std::ofstream(sandbox) << "a file";
  EXPECT_THROW(test::currentStore().sandboxDir(), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StoreTest, EmptyHomeVariableMeansHomeDirectory) {
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home_.root().c_str(), 1);
  setenv("VANTOREL_HOME", "", 1);
  EXPECT_EQ(test::currentStore().dataDir(), home_.root() + "/.vantorel");
  EXPECT_TRUE(fs::is_directory(home_.root() + "/.vantorel"));
  setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(StoreTest, PairingKeepsOnlyTheDigestOfTheToken) {
  auto before = std::chrono::system_clock::now();
  std::string token = storePairing(kOrigin, "Notes / Drafts");
  auto after = std::chrono::system_clock::now();

  EXPECT_TRUE(shaped(token, std::string(64, 'f'))) << token;
  std::string text = home_.read();
  EXPECT_THAT(text, Not(HasSubstr(token)));
  EXPECT_EQ(modeOf(home_.file()), 0600u);
  // Pretty-printed, and "/" written as itself.
  EXPECT_THAT(text, HasSubstr("\n  \"https://app.example:8443\": {\n"));
  EXPECT_THAT(text, HasSubstr("\"Notes / Drafts\""));

  json entry = json::parse(text).at(kOrigin);
  EXPECT_EQ(entry.at("appName"), "Notes / Drafts");
  EXPECT_EQ(entry.at("tokenSha256"), sha256Hex(token));
  std::string createdAt = entry.at("createdAt");
  ASSERT_TRUE(shaped(createdAt, "9999-99-99T99:99:99.999Z")) << createdAt;
  std::tm tm{};
  strptime(createdAt.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm)) +
               std::chrono::milliseconds(std::stoi(createdAt.substr(20, 3)));
  EXPECT_LE(std::chrono::floor<std::chrono::milliseconds>(before), stamp);
  EXPECT_LE(stamp, after);

  EXPECT_EQ(test::currentStore().findPaired(kOrigin, token),
            (PairingInfo{kOrigin, "Notes / Drafts", createdAt}));
  EXPECT_THAT(test::currentStore().list(),
              ElementsAre(PairingInfo{kOrigin, "Notes / Drafts", createdAt}));
}

TEST_F(StoreTest, FindPairedNeedsTheExactTokenOfThatOrigin) {
  std::string token = storePairing(kOrigin, "App");
  std::string other = storePairing("https://other.example", "Other");

  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token));
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, other));
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, upper(token)));
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, token.substr(1)));
  EXPECT_FALSE(
      test::currentStore().findPaired(kOrigin, sha256Hex(token)));  // the digest is no token
  EXPECT_FALSE(test::currentStore().findPaired("https://APP.example:8443", token));
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, std::nullopt));
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, std::string()));
  EXPECT_FALSE(test::currentStore().findPaired("", token));
}

TEST_F(StoreTest, PairingAgainReplacesTheEarlierToken) {
  std::string first = storePairing(kOrigin, "App");
  std::string second = storePairing(kOrigin, "App 2");
  EXPECT_NE(first, second);
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, first));
  ASSERT_TRUE(test::currentStore().findPaired(kOrigin, second));
  EXPECT_THAT(test::currentStore().list(), ElementsAre(site(kOrigin, "App 2")));
}

TEST_F(StoreTest, RemoveOneThenAll) {
  std::string token = storePairing(kOrigin, "App");
  std::string other = storePairing("https://b.example", "B");

  EXPECT_EQ(test::currentStore().removePairing(kOrigin), kRemoved);
  EXPECT_EQ(test::currentStore().removePairing(kOrigin), kNotPaired);
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, token));
  EXPECT_TRUE(test::currentStore().findPaired("https://b.example", other));

  EXPECT_EQ(test::currentStore().removeAllPairings(), kRemoved);
  EXPECT_EQ(json::parse(home_.read()), json::object());
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  EXPECT_EQ(test::currentStore().removeAllPairings(), kRemoved)
      << "nothing left to remove is no failure";
}

TEST_F(StoreTest, ListSortsByLowerCasedNameThenOrigin) {
  home_.write(R"({
    "https://5.example": {"appName": "beta", "createdAt": "2026-05-01T09:03:07.042Z"},
    "https://4.example": {"appName": "Alpha", "createdAt": 7},
    "https://3.example": {"appName": "alpha"},
    "https://9.example": {"appName": "ALPHA"},
    "https://8.example": {},
    "https://7.example": {"appName": 7},
    "https://6.example": {"appName": "\u00c9mile"},
    "https://2.example": {"appName": "\u00e9lan"},
    "https://1.example": {"appName": "Zed"},
    "note": "not an entry"
  })");
  EXPECT_THAT(
      test::currentStore().list(),
      ElementsAre(
          PairingInfo{"https://7.example", ""}, PairingInfo{"https://8.example", ""},
          PairingInfo{"https://3.example", "alpha"}, PairingInfo{"https://4.example", "Alpha"},
          PairingInfo{"https://9.example", "ALPHA"},
          PairingInfo{"https://5.example", "beta", "2026-05-01T09:03:07.042Z"},
          PairingInfo{"https://1.example", "Zed"}, PairingInfo{"https://2.example", "\u00e9lan"},
          PairingInfo{"https://6.example", "\u00c9mile"}));
}

TEST_F(StoreTest, OtherMembersSurviveAndNonObjectsAreDroppedOnWrite) {
  home_.write(R"({
    "https://kept.example": {"appName": "Kept", "tokenSha256": "00", "note": {"pinned": [1, null]}},
    "https://text.example": "a string",
    "https://number.example": 5
  })");
  storePairing(kOrigin, "App");
  json file = json::parse(home_.read());
  EXPECT_EQ(
      file.at("https://kept.example"),
      json::parse(R"({"appName": "Kept", "tokenSha256": "00", "note": {"pinned": [1, null]}})"));
  EXPECT_FALSE(file.contains("https://text.example"));
  EXPECT_FALSE(file.contains("https://number.example"));
  EXPECT_TRUE(file.contains(kOrigin));
}

struct UnusableCase {
  const char* name;
  const char* content;
};

class UnusableFile : public StoreTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableFile, ReadsAsEmptyAndIsReplacedByTheNextPairing) {
  home_.write(GetParam().content);
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  EXPECT_FALSE(test::currentStore().findPaired("https://a.example", std::string(64, '0')));
  EXPECT_EQ(test::currentStore().removePairing("https://a.example"), kNotPaired);
  EXPECT_EQ(home_.read(), GetParam().content);  // nothing written

  std::string token = storePairing(kOrigin, "App");
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, token));
  EXPECT_THAT(test::currentStore().list(), ElementsAre(site(kOrigin, "App")));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnusableFile,
    ::testing::Values(UnusableCase{"Empty", ""}, UnusableCase{"Blank", "   \n"},
                      UnusableCase{"NotJson", "not json"},
                      UnusableCase{"Array", "[{\"appName\": \"A\"}]"},
                      UnusableCase{"String", "\"https://a.example\""}, UnusableCase{"Null", "null"},
                      UnusableCase{"Unclosed", "{\"https://a.example\": {\"appName\": \"A\"}"},
                      UnusableCase{"TrailingValue", "{\"https://a.example\": {}} {}"},
                      UnusableCase{"InvalidUTF8",
                                   "{\"https://a.example\": {\"appName\": \"\xff\"}}"},
                      UnusableCase{"Comment", "{\"https://a.example\": {}, /* note */}"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StoreTest, MissingFileReadsAsEmpty) {
  test::currentStore().dataDir();
  EXPECT_FALSE(fs::exists(home_.file()));
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  EXPECT_EQ(test::currentStore().removePairing(kOrigin), kNotPaired);
  EXPECT_FALSE(fs::exists(home_.file()));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Another writer (another agent, `vantorel disconnect`) replaces the file by rename: the very
// next read sees the new version, however alike the two look to stat.
TEST_F(StoreTest, EveryRewriteIsSeenByTheNextRead) {
  const std::string token = storePairing(kOrigin, "App");
  ASSERT_TRUE(test::currentStore().findPaired(kOrigin, token));
  ASSERT_THAT(test::currentStore().list(), ElementsAre(site(kOrigin, "App")));
  struct stat old {};
  ASSERT_EQ(::stat(home_.file().c_str(), &old), 0);

  // Another token and name of the same length, with the same modification time to the
  // nanosecond: only the inode tells the versions apart.
  const std::string other(64, '7');
  const std::string text =
      replaced(replaced(home_.read(), sha256Hex(token), sha256Hex(other)), "\"App\"", "\"Bpp\"");
  const std::string temp = home_.dir() + "/elsewhere.tmp";
  std::ofstream(temp, std::ios::binary) << text;
  const timespec times[] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(temp.c_str(), home_.file().c_str()), 0);
  struct stat now {};
  ASSERT_EQ(::stat(home_.file().c_str(), &now), 0);
  ASSERT_EQ(now.st_size, old.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, token));
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, other));
  EXPECT_THAT(test::currentStore().list(), ElementsAre(site(kOrigin, "Bpp")));

  // Gone, then back.
  fs::remove(home_.file());
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, other));
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  home_.write(text);
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, other));

  // Written in place, as an editor may.
  std::ofstream(home_.file(), std::ios::binary | std::ios::trunc) << "{}";
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, other));
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
}

// The answer without waiting comes only from a copy that is the file as it is now.
TEST_F(StoreTest, PairedAtOnceAnswersFromTheCurrentCopyOnly) {
  Store store(Store::defaultDataDir());  // the agent; storePairing writes as another would
  EXPECT_EQ(store.pairedAtOnce(kOrigin, std::nullopt), false) << "no token, nothing to read";
  EXPECT_EQ(store.pairedAtOnce(kOrigin, std::string(64, 'a')), std::nullopt) << "never read";
  EXPECT_THAT(store.list(), IsEmpty());
  EXPECT_EQ(store.pairedAtOnce(kOrigin, std::string(64, 'a')), false) << "no file is a version";

  const std::string token = storePairing(kOrigin, "App");
  EXPECT_EQ(store.pairedAtOnce(kOrigin, token), std::nullopt) << "written since";
  EXPECT_TRUE(store.findPaired(kOrigin, token));
  EXPECT_EQ(store.pairedAtOnce(kOrigin, token), true);
  EXPECT_EQ(store.pairedAtOnce(kOrigin, std::string(64, 'a')), false);
  EXPECT_EQ(store.pairedAtOnce("https://other.example", token), false);

  home_.write(replaced(home_.read(), sha256Hex(token), sha256Hex(std::string(64, 'a'))));
  EXPECT_EQ(store.pairedAtOnce(kOrigin, token), std::nullopt) << "rewritten by another writer";
  EXPECT_FALSE(store.findPaired(kOrigin, token));
  EXPECT_EQ(store.pairedAtOnce(kOrigin, std::string(64, 'a')), true);
}

// Waits until some thread of this process is queued for a lock on path, whichever kind the
// platform layer takes (flock or fcntl).
bool waitsForLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string waiter = "  ADVISORY  WRITE " + std::to_string(::getpid()) + " ";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("-> ") != std::string::npos && line.find(waiter) != std::string::npos &&
          line.find(inode) != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// While another process holds pairings.lock, a write waits for it; reads go on meanwhile and
// see the file as it is, and the write completes once the lock is free.
TEST_F(StoreTest, ReadsDoNotWaitForAWriterHeldUpByAnotherProcess) {
  const std::string token = storePairing(kOrigin, "App");
  const std::string lockFile = home_.dir() + "/pairings.lock";
  asio::thread_pool pool(1);
  auto spawned = Child::spawn(
      pool, {VANTOREL_PLATFORM_HELPER, {"hold-lock", lockFile}, std::nullopt, std::nullopt, true},
      nullptr);
  auto* holder = std::get_if<Child::Started>(&spawned);
  ASSERT_TRUE(holder);
  char held[5] = {};
  ASSERT_EQ(::read(holder->out.get(), held, 4), 4);
  ASSERT_EQ(std::string(held), "held");
  auto removal =
      std::async(std::launch::async, [] { return test::currentStore().removePairing(kOrigin); });
  EXPECT_TRUE(waitsForLock(lockFile));

  auto read = std::async(std::launch::async, [&] {
    return test::currentStore().findPaired(kOrigin, token).has_value() &&
           test::currentStore().list().size() == 1;
  });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a read waited for the blocked writer";
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder->in = Fd();  // the holder lets go
  EXPECT_TRUE(read.get());
  EXPECT_EQ(removal.get(), kRemoved);
  EXPECT_FALSE(test::currentStore().findPaired(kOrigin, token));
}

struct StoredDigest {
  const char* name;
  std::function<json(const std::string& token)> digest;
  bool matches;
};

void PrintTo(const StoredDigest& digest, std::ostream* os) {
  *os << digest.name;
}

class StoredDigestMatch : public StoreTest, public ::testing::WithParamInterface<StoredDigest> {};

TEST_P(StoredDigestMatch, OnlyAWellFormedDigestOfTheTokenMatches) {
  std::string token = storePairing(kOrigin, "App");
  json file = json::parse(home_.read());
  file[kOrigin]["tokenSha256"] = GetParam().digest(token);
  home_.write(file.dump());
  EXPECT_EQ(test::currentStore().findPaired(kOrigin, token).has_value(), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Digests, StoredDigestMatch,
    ::testing::Values(
        StoredDigest{"Lower", [](auto& token) { return sha256Hex(token); }, true},
        StoredDigest{"Upper", [](auto& token) { return upper(sha256Hex(token)); }, true},
        StoredDigest{"OddLength", [](auto& token) { return sha256Hex(token).substr(1); }, false},
        StoredDigest{"NotHex", [](auto& token) { return "g" + sha256Hex(token).substr(1); }, false},
        StoredDigest{"Truncated", [](auto& token) { return sha256Hex(token).substr(2); }, false},
        StoredDigest{"Number", [](auto&) { return json(12); }, false},
        StoredDigest{"RawToken", [](auto& token) { return token; }, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StoreTest, ConcurrentPairingsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i)
        storePairing("https://" + std::to_string(t) + "-" + std::to_string(i), "App");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(test::currentStore().list().size(), 20u);
}

TEST(Token, IsTheFilledBytesInLowerCaseHex) {
  auto token = store_detail::makeToken([](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 9);
    return true;
  });
  EXPECT_EQ(token, "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17");
}

// Two agents on one data directory (two Stores: each its own lock file descriptor, as two
// processes have) counting runs at once lose no count, and a removed site is not brought back.
TEST_F(StoreTest, RunCountsFromTwoAgentsAreAllKept) {
  storePairing(kOrigin, "App");
  Store first(Store::defaultDataDir()), second(Store::defaultDataDir());
  std::vector<std::thread> agents;
  for (Store* store : {&first, &second, &first, &second})
    agents.emplace_back([store] {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(store->recordUse(kOrigin, {2, 1}), std::nullopt);
    });
  for (auto& t : agents) t.join();
  const PairingInfo info = first.list().at(0);
  EXPECT_EQ(info.runs, 100);
  EXPECT_EQ(info.inputTokens, 200);
  EXPECT_EQ(info.outputTokens, 100);
  EXPECT_TRUE(info.lastUsedAt.has_value());
  EXPECT_TRUE(first.findPaired(kOrigin, std::nullopt) == std::nullopt);

  ASSERT_EQ(second.removePairing(kOrigin).outcome, Store::Removal::removed);
  EXPECT_EQ(first.recordUse(kOrigin, {1, 1}), std::nullopt);
  EXPECT_THAT(first.list(), IsEmpty());
}

TEST_F(StoreTest, FailingRandomSourceStoresNothing) {
  std::string old = storePairing(kOrigin, "App");
  auto before = snapshot(home_.dir());
  auto failing = [](std::span<std::uint8_t> out) {
    out[0] = 0x42;  // partly filled, then the source gives up
    return false;
  };
  EXPECT_EQ(store_detail::makeToken(failing), std::nullopt);
  Store store(Store::defaultDataDir(), failing);
  for (const char* origin : {kOrigin, "https://new.example"}) {
    Store::Creation created = store.createPairing(origin, "New");
    EXPECT_EQ(created.token, std::nullopt) << origin;
    EXPECT_EQ(created.reason, "the secure random source failed") << origin;
  }
  EXPECT_EQ(snapshot(home_.dir()), before);
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, old));
}

// Faults that stop a rewrite even for root, who ignores permission bits.
struct WriteFault {
  const char* name;
  std::function<void(const test::TempHome&)> install;
  std::function<void()> remove;
  bool keepsOldPairing;  // else the fault made the old file unreadable: nothing to remove
  std::string reason;    // what every failed rewrite says
};

std::string tempFile(const test::TempHome& home) {
  return home.file() + "." + std::to_string(getpid()) + ".tmp";
}

void PrintTo(const WriteFault& fault, std::ostream* os) {
  *os << fault.name;
}

class FailedWrite : public StoreTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(FailedWrite, LeavesThePreviousFileAndNoTemporaryFile) {
  std::string old = storePairing(kOrigin, "App");
  GetParam().install(home_);
  auto before = snapshot(home_.dir());

  const Store::Removal failed = failedWith(GetParam().reason);
  Store::Creation created = test::currentStore().createPairing("https://new.example", "New");
  EXPECT_EQ(created.token, std::nullopt) << "a pairing was reported stored";
  EXPECT_EQ(created.reason, failed.reason);
  EXPECT_EQ(test::currentStore().removePairing(kOrigin),
            GetParam().keepsOldPairing ? failed : kNotPaired);
  EXPECT_EQ(test::currentStore().removeAllPairings(), failed);

  if (GetParam().remove) GetParam().remove();
  EXPECT_EQ(snapshot(home_.dir()), before);
  EXPECT_EQ(test::currentStore().findPaired(kOrigin, old).has_value(), GetParam().keepsOldPairing);
}

rlimit savedLimit;

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWrite,
    ::testing::Values(
        WriteFault{"TemporaryPathTaken",
                   [](auto& home) { fs::create_directories(tempFile(home) + "/occupied"); },
                   nullptr, true, "File exists"},
        WriteFault{"TargetIsDirectory",
                   [](auto& home) {
                     fs::remove(home.file());
                     fs::create_directories(home.file() + "/occupied");
                   },
                   nullptr, false, "Is a directory"},
        // The file-size limit fails the write itself after a part of the bytes went out.
        WriteFault{"WriteCutShort",
                   [](auto&) {
                     ::signal(SIGXFSZ, SIG_IGN);
                     ::getrlimit(RLIMIT_FSIZE, &savedLimit);
                     rlimit small = savedLimit;
                     small.rlim_cur = 2;  // below even the 3 bytes of an empty object
                     ::setrlimit(RLIMIT_FSIZE, &small);
                   },
                   [] { ::setrlimit(RLIMIT_FSIZE, &savedLimit); }, true, "File too large"}),
    [](const auto& test) { return std::string(test.param.name); });

// A lock file that cannot be taken (a link put in its place, a directory): writing without it
// could undo another process's change, so every write fails and nothing is touched.
class UntakableLock : public StoreTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UntakableLock, FailsEveryWriteAndTouchesNothing) {
  std::string old = storePairing(kOrigin, "App");
  const std::string lock = home_.dir() + "/pairings.lock";
  const std::string target = home_.root() + "/target";
  fs::remove(lock);
  if (std::string_view(GetParam()) == "link") {
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, lock);
  } else {
    fs::create_directories(lock);
  }
  const std::string before = home_.read();

  Store::Creation created = test::currentStore().createPairing("https://new.example", "New");
  EXPECT_EQ(created.token, std::nullopt);
  EXPECT_THAT(created.reason, HasSubstr("Couldn't write pairings.json: "));
  EXPECT_EQ(test::currentStore().removePairing(kOrigin).outcome, Store::Removal::failed);
  EXPECT_EQ(test::currentStore().removeAllPairings().outcome, Store::Removal::failed);

  EXPECT_EQ(home_.read(), before);
  EXPECT_TRUE(test::currentStore().findPaired(kOrigin, old));
  if (std::string_view(GetParam()) == "link") {
    EXPECT_EQ(modeOf(target), 0644u);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, UntakableLock, ::testing::Values("link", "directory"),
                         [](const auto& test) { return std::string(test.param); });

TEST(StoreUnwritableHome, NothingIsReportedAsWritten) {
  // No directory can be made under /proc, whatever the user's privileges.
  const char* old = std::getenv("VANTOREL_HOME");
  std::string saved = old ? old : "";
  setenv("VANTOREL_HOME", "/proc/self/vantorel-home", 1);
  Store::Creation created = test::currentStore().createPairing(kOrigin, "App");
  EXPECT_EQ(created.token, std::nullopt);
  EXPECT_EQ(created.reason, failedWith("No such file or directory").reason);
  EXPECT_THAT(test::currentStore().list(), IsEmpty());
  EXPECT_EQ(test::currentStore().removePairing(kOrigin), failedWith("No such file or directory"));
  EXPECT_EQ(test::currentStore().removeAllPairings(), failedWith("No such file or directory"));
  EXPECT_FALSE(fs::exists("/proc/self/vantorel-home"));
  if (old)
    setenv("VANTOREL_HOME", saved.c_str(), 1);
  else
    unsetenv("VANTOREL_HOME");
}

}  // namespace
}  // namespace vantorel
