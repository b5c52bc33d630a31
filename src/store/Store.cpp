#include "store/Store.h"
#include "platform/Paths.h"
#include "store/StoreDetail.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace vantorel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTokenBytes = 32;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kFileName = "/pairings.json";
constexpr const char* kLockName = "/pairings.lock";

// The process id keeps two processes from sharing a temporary file.
std::string tempPath(const std::string& dir) {
  return dir + kFileName + "." + std::to_string(getpid()) + ".tmp";
}

// ISO 8601 in UTC with milliseconds, e.g. 2026-05-01T09:03:07.042Z.
std::string nowISO8601() {
  using namespace std::chrono;
  auto now = time_point_cast<milliseconds>(system_clock::now());
  auto secs = time_point_cast<seconds>(now);
  auto millis = (now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];  // room for any int the compiler may assume
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::string cannotWrite(const std::string& why) {
  return "Couldn't write pairings.json: " + why + ".";
}

// Nothing is written without the lock: another process's change could be undone.
const std::string kCannotLock = cannotWrite("pairings.lock could not be locked");

std::string cannotWrite(int error) {
  return cannotWrite(std::generic_category().message(error));
}

Store::Removal removalBy(std::optional<std::string> writeError) {
  if (writeError) return {Store::Removal::failed, std::move(*writeError)};
  return {Store::Removal::removed, {}};
}

// Leaves errno as the failed write() set it.
bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes the temporary files of writers that were killed mid-write: they would otherwise
// pile up, one per crash. A file whose writer is alive (another agent process) is left alone.
void removeDeadWritersTemps(const std::string& dir) {
  const std::string prefix = std::string(kFileName).substr(1) + ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// Makes the rename itself durable. Errors are ignored: the new content is already in place and
// readable, and some file systems refuse fsync on a directory.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The sort key of list(): the name lower-cased scalar by scalar, as code points.
std::u32string lowered(const std::string& name) {
  std::u32string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8 (the JSON reader never yields such a name); sort the byte as U+FFFD
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(utf8proc_tolower(cp)));
    p += n;
    left -= n;
  }
  return out;
}

// Every read-modify-write of pairings.json runs alone, whichever process makes it: another
// agent or a `vantorel disconnect` on the same data directory would otherwise rename its own
// version over this one and lose the change. The mutex keeps this process's threads apart;
// flock on a file of its own (never replaced, unlike pairings.json) keeps the processes
// apart. When the lock cannot be taken (the lock file cannot be opened, is a symbolic link or
// not a regular file) the operation writes nothing and fails like a failed write.
class WriteLock {
 public:
  WriteLock() : guard_(Store::lock()) {
    const std::string path = Store::dataDir() + kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      // A link in its place is refused through O_NOFOLLOW; anything else says what failed.
      reason_ = errno == ELOOP ? kCannotLock : cannotWrite(errno);
      return;
    }
    struct stat st {};
    int rc = ::fstat(fd, &st);
    if (rc == 0 && S_ISREG(st.st_mode)) {
      ::fchmod(fd, kFileMode);  // not masked by the umask, like pairings.json
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    if (rc != 0 || !S_ISREG(st.st_mode)) {
      reason_ = rc != 0 ? cannotWrite(errno) : kCannotLock;
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Whether the flock is held: without it a write could undo another process's change.
  bool held() const { return fd_ >= 0; }
  // Why it is not held, in the words of a failed write.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

std::string Store::dataDir() {
  const char* env = std::getenv("VANTOREL_HOME");
  std::string dir = env && *env ? std::string(env) : homeDirectory() + "/.vantorel";
  std::error_code ignored;  // creation errors surface as failed reads and writes later
  fs::create_directories(dir, ignored);
  ::chmod(dir.c_str(), kDirMode);
  return dir;
}

std::string Store::sandboxDir() {
  std::string dir = dataDir() + "/sandbox";
  if (::mkdir(dir.c_str(), kDirMode) == 0) ::chmod(dir.c_str(), kDirMode);
  // Claude Code works in it: a symbolic link put in its place (to the home directory, say)
  // would let it work elsewhere. The entry itself is examined, never what it points to.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw std::runtime_error("The sandbox directory " + dir +
                             " cannot be used: " + std::generic_category().message(errno) + ".");
  }
  if (S_ISLNK(st.st_mode)) {
    throw std::runtime_error("The sandbox directory " + dir + " is a symbolic link.");
  }
  if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("The sandbox directory " + dir + " is not a directory.");
  }
  return dir;
}

std::mutex& Store::lock() {
  static std::mutex m;
  return m;
}

Store::Map Store::loadLocked() {
  std::ifstream in(dataDir() + kFileName, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};  // also the discarded value of a failed parse
  Map map;
  for (auto& [origin, entry] : parsed.items())
    if (entry.is_object()) map.emplace(origin, std::move(entry));
  return map;
}

std::optional<std::string> Store::saveLocked(const Map& map) {
  std::string text;
  try {
    text = nlohmann::json(map).dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return cannotWrite("a name or origin is not valid UTF-8");  // nothing is touched
  }
  const std::string dir = dataDir();
  const std::string target = dir + kFileName;
  const std::string temp = tempPath(dir);
  ::unlink(temp.c_str());  // a leftover of a crashed write; any error shows at open
  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kFileMode);
  if (fd < 0) return cannotWrite(errno);
  ::fchmod(fd, kFileMode);  // the umask may have taken bits away; the mode is fixed, not masked
  // The content must be on disk before the rename, or a crash can leave an empty pairings.json
  // on file systems with delayed allocation.
  int error = 0;
  if (!writeAll(fd, text) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return cannotWrite(error);
  }
  ::chmod(target.c_str(), kFileMode);
  syncDirectory(dir);
  removeDeadWritersTemps(dir);
  return std::nullopt;
}

bool Store::detail::systemRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string Store::detail::makeToken(const RandomFill& fill) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  bool filled = fill(bytes);
  std::string token = filled ? lowerHex(bytes) : std::string();
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!filled) throw std::runtime_error("the secure random source failed");
  return token;
}

std::string Store::detail::createPairing(const std::string& origin, const std::string& appName,
                                         const RandomFill& fill) {
  std::string token = makeToken(fill);
  WriteLock locked;
  if (!locked.held()) throw std::runtime_error(locked.reason());
  Map map = loadLocked();
  map[origin] = nlohmann::json{
      {"appName", appName}, {"tokenSha256", sha256Hex(token)}, {"createdAt", nowISO8601()}};
  // A token whose digest never reached the file would be handed out and then refused.
  if (auto error = saveLocked(map)) throw std::runtime_error(*error);
  return token;
}

std::string Store::createPairing(const std::string& origin, const std::string& appName) {
  return detail::createPairing(origin, appName, detail::systemRandom);
}

std::optional<nlohmann::json> Store::findPaired(std::string_view origin,
                                                const std::optional<std::string>& bearer) {
  if (origin.empty() || !bearer || bearer->empty()) return std::nullopt;
  nlohmann::json entry;
  {
    std::lock_guard guard(lock());
    Map map = loadLocked();
    auto it = map.find(std::string(origin));
    if (it == map.end()) return std::nullopt;
    entry = std::move(it->second);
  }
  auto stored = entry.find("tokenSha256");
  if (stored == entry.end() || !stored->is_string()) return std::nullopt;
  auto expected = hexToBytes(stored->get_ref<const std::string&>());
  auto presented = hexToBytes(sha256Hex(*bearer));
  if (!expected || !presented || !constantTimeEqual(*presented, *expected)) return std::nullopt;
  return entry;
}

Store::Removal Store::removePairing(const std::string& origin) {
  WriteLock locked;
  if (!locked.held()) return {Removal::failed, locked.reason()};
  Map map = loadLocked();
  if (map.erase(origin) == 0) return {Removal::notPaired, {}};
  return removalBy(saveLocked(map));
}

Store::Removal Store::removeAllPairings() {
  WriteLock locked;
  if (!locked.held()) return {Store::Removal::failed, locked.reason()};
  (void)loadLocked();  // read under the lock like every operation; the content is replaced
  return removalBy(saveLocked({}));
}

std::vector<PairingInfo> Store::list() {
  Map map;
  {
    std::lock_guard guard(lock());
    map = loadLocked();
  }
  struct Row {
    std::u32string key;
    PairingInfo info;
  };
  std::vector<Row> rows;
  rows.reserve(map.size());
  for (auto& [origin, entry] : map) {
    auto name = entry.find("appName");
    std::string appName = name != entry.end() && name->is_string() ? name->get<std::string>() : "";
    rows.push_back({lowered(appName), {origin, std::move(appName)}});
  }
  // UTF-8 byte order of the origins is their code-point order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.key, a.info.origin) < std::tie(b.key, b.info.origin);
  });
  std::vector<PairingInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.info));
  return out;
}

}  // namespace vantorel
