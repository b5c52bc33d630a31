#include "store/Store.h"
#include "base/Text.h"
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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
  // Not UTF-8 (the JSON reader never yields such a name): each bad byte sorts as U+FFFD.
  std::u32string out;
  for (std::size_t i = 0; i < name.size();)
    out.push_back(static_cast<char32_t>(utf8proc_tolower(Text::nextScalar(name, i))));
  return out;
}

// origin → entry object. The parser's own object type: a parsed file becomes the map without a
// second copy, and an origin is looked up by string_view.
using Map = nlohmann::json::object_t;

std::string privateDirectory(std::string dir) {
  std::error_code ignored;  // creation errors surface as failed writes
  fs::create_directories(dir, ignored);
  ::chmod(dir.c_str(), kDirMode);
  return dir;
}

// Reads to the end; none when a read fails.
std::optional<std::string> readAll(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

Map parsePairings(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};  // also the discarded value of a failed parse
  Map map = std::move(parsed.get_ref<Map&>());
  std::erase_if(map, [](const auto& item) { return !item.second.is_object(); });
  return map;
}

std::optional<std::string> stringMember(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

PairingInfo infoOf(const std::string& origin, const nlohmann::json& entry) {
  return {origin, stringMember(entry, "appName").value_or(""), stringMember(entry, "createdAt")};
}

// One version of pairings.json, as far as stat can tell. Every write replaces the file by
// rename, so a rewrite always shows as another inode; size and modification time also catch an
// editor that writes in place.
struct FileVersion {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::time_t mtimeSeconds = 0;
  long mtimeNanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// pairings.json as last parsed. Each read costs a stat; the file is parsed again only when
// that shows another version. Not thread-safe: the store's cache mutex guards it.
class ParsedFile {
 public:
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  explicit ParsedFile(std::string path) : path_(std::move(path)) {}

  // The file as it is now, parsed again if it changed.
  const Map& current() {
    const std::string& path = path_;
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found && errno != ENOENT) return unreadable();
    if (isKept(found ? versionOf(st) : FileVersion{})) return map_;
    if (!found) return keep(FileVersion{}, -1, {});
    if (!S_ISREG(st.st_mode)) return unreadable();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? keep(FileVersion{}, -1, {}) : unreadable();
    // The version is taken from the descriptor that is read, so a rename in between cannot
    // pair one version's stat with another's bytes.
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = readAll(fd);
    if (!text) {
      ::close(fd);
      return unreadable();
    }
    return keep(versionOf(st), fd, parsePairings(*text));
  }

  // The parsed copy when it is the file as it is now; null when the file must be read.
  const Map* ifCurrent() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) return isKept(versionOf(st)) ? &map_ : nullptr;
    return errno == ENOENT && isKept(FileVersion{}) ? &map_ : nullptr;
  }

 private:
  bool isKept(const FileVersion& version) const { return version_ && *version_ == version; }

  // The descriptor stays open while its version is the parsed one: the inode cannot be freed,
  // so its number cannot come back as a later version's.
  const Map& keep(FileVersion version, int fd, Map map) {
    drop();
    version_ = version;
    fd_ = fd;
    map_ = std::move(map);
    return map_;
  }

  // Not kept: a file that could not be read (permissions, a directory in its place) may become
  // readable without a new version.
  const Map& unreadable() {
    drop();
    return map_;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    version_.reset();
    map_.clear();
  }

  const std::string path_;
  std::optional<FileVersion> version_;  // none: nothing parsed
  int fd_ = -1;
  Map map_;
};

// The stored digest of origin's pairing, when it has one that is text; info is filled for
// the caller that wants it.
std::optional<std::string> digestIn(const Map& map, std::string_view origin,
                                    PairingInfo* info = nullptr) {
  auto it = map.find(origin);
  if (it == map.end()) return std::nullopt;
  auto digest = stringMember(it->second, "tokenSha256");
  if (digest && info) *info = infoOf(it->first, it->second);
  return digest;
}

bool isTokenOf(const std::string& digest, const std::string& bearer) {
  auto expected = hexToBytes(digest);
  auto presented = hexToBytes(sha256Hex(bearer));
  return expected && presented && constantTimeEqual(*presented, *expected);
}

}  // namespace

struct Store::State {
  State(std::string directory, RandomFill randomFill)
      : dir(std::move(directory)), fill(std::move(randomFill)), file(dir + kFileName) {}

  const std::string dir;
  const RandomFill fill;
  std::mutex writers;  // one read-modify-write at a time within this Store
  std::mutex cache;    // guards file
  ParsedFile file;

  // The current content, copied for a change.
  Map loadForWrite() {
    std::lock_guard guard(cache);
    return file.current();
  }
};

namespace {

// Nothing when the new content is on file; otherwise the reason, and the previous file is left
// in place. The caller holds a WriteLock.
std::optional<std::string> replaceFile(const std::string& dir, const Map& map) {
  std::string text;
  try {
    text = nlohmann::json(map).dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return cannotWrite("a name or origin is not valid UTF-8");  // nothing is touched
  }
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

// Every read-modify-write of pairings.json runs alone, whichever process makes it: another
// agent or a `vantorel disconnect` on the same data directory would otherwise rename its own
// version over this one and lose the change. The mutex keeps this process's threads apart;
// flock on a file of its own (never replaced, unlike pairings.json) keeps the processes
// apart. When the lock cannot be taken (the lock file cannot be opened, is a symbolic link or
// not a regular file) the operation writes nothing and fails like a failed write. Readers take
// neither: a write waiting for another process's lock, or for its fsync, holds up no read.
class WriteLock {
 public:
  WriteLock(std::mutex& writers, const std::string& dir)
      : guard_(writers), dir_(privateDirectory(dir)) {
    const std::string path = dir_ + kLockName;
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

  [[nodiscard]] std::optional<std::string> save(const Map& map) const {
    return replaceFile(dir_, map);
  }

 private:
  std::lock_guard<std::mutex> guard_;
  std::string dir_;
  std::string reason_;
  int fd_ = -1;
};

}  // namespace

std::string Store::defaultDataDir() {
  const char* env = std::getenv("VANTOREL_HOME");
  return env && *env ? std::string(env) : homeDirectory() + "/.vantorel";
}

Store::Store(std::string dataDir, RandomFill fill)
    : state_(std::make_unique<State>(std::move(dataDir), std::move(fill))) {}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

std::string Store::dataDir() const {
  return privateDirectory(state_->dir);
}

std::string Store::sandboxDir() const {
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

bool Store::systemRandom(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> store_detail::makeToken(const RandomFill& fill) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  bool filled = fill(bytes);
  std::optional<std::string> token;
  if (filled) token = lowerHex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

Store::Creation Store::createPairing(const std::string& origin, const std::string& appName) {
  std::optional<std::string> token = store_detail::makeToken(state_->fill);
  if (!token) return {std::nullopt, "the secure random source failed"};
  WriteLock locked(state_->writers, state_->dir);
  if (!locked.held()) return {std::nullopt, locked.reason()};
  Map map = state_->loadForWrite();
  map[origin] = nlohmann::json{
      {"appName", appName}, {"tokenSha256", sha256Hex(*token)}, {"createdAt", nowISO8601()}};
  if (auto error = locked.save(map)) return {std::nullopt, std::move(*error)};
  return {std::move(token), {}};
}

std::optional<PairingInfo> Store::findPaired(std::string_view origin,
                                             const std::optional<std::string>& bearer) {
  if (origin.empty() || !bearer || bearer->empty()) return std::nullopt;
  PairingInfo info;
  std::optional<std::string> digest;
  {
    std::lock_guard guard(state_->cache);
    digest = digestIn(state_->file.current(), origin, &info);
  }
  if (!digest || !isTokenOf(*digest, *bearer)) return std::nullopt;
  return info;
}

std::optional<bool> Store::pairedAtOnce(std::string_view origin,
                                        const std::optional<std::string>& bearer) {
  if (origin.empty() || !bearer || bearer->empty()) return false;
  std::optional<std::string> digest;
  {
    std::unique_lock guard(state_->cache, std::try_to_lock);
    if (!guard) return std::nullopt;
    const Map* map = state_->file.ifCurrent();
    if (!map) return std::nullopt;
    digest = digestIn(*map, origin);
  }
  return digest && isTokenOf(*digest, *bearer);
}

Store::Removal Store::removePairing(const std::string& origin) {
  WriteLock locked(state_->writers, state_->dir);
  if (!locked.held()) return {Removal::failed, locked.reason()};
  Map map = state_->loadForWrite();
  if (map.erase(origin) == 0) return {Removal::notPaired, {}};
  return removalBy(locked.save(map));
}

Store::Removal Store::removeAllPairings() {
  WriteLock locked(state_->writers, state_->dir);
  if (!locked.held()) return {Removal::failed, locked.reason()};
  return removalBy(locked.save({}));
}

std::vector<PairingInfo> Store::list() {
  struct Row {
    std::u32string key;
    PairingInfo info;
  };
  std::vector<Row> rows;
  {
    std::lock_guard guard(state_->cache);
    const Map& map = state_->file.current();
    rows.reserve(map.size());
    for (const auto& [origin, entry] : map) {
      PairingInfo info = infoOf(origin, entry);
      rows.push_back({lowered(info.appName), std::move(info)});
    }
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
