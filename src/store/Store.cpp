#include "store/Store.h"
#include "base/Text.h"
#include "platform/Paths.h"
#include "store/ParsedFile.h"
#include "store/StoreDetail.h"
#include "store/WriteLock.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using pairings::Map;

constexpr std::size_t kTokenBytes = 32;

Store::Removal removalBy(std::optional<std::string> writeError) {
  if (writeError) return {Store::Removal::failed, std::move(*writeError)};
  return {Store::Removal::removed, {}};
}

// The sort key of list(): the name lower-cased scalar by scalar, as code points.
std::u32string lowered(const std::string& name) {
  // Not UTF-8 (the JSON reader never yields such a name): each bad byte sorts as U+FFFD.
  std::u32string out;
  for (std::size_t i = 0; i < name.size();)
    out.push_back(static_cast<char32_t>(utf8proc_tolower(Text::nextScalar(name, i))));
  return out;
}

bool isTokenOf(const std::string& digest, const std::string& bearer) {
  auto expected = hexToBytes(digest);
  auto presented = hexToBytes(sha256Hex(bearer));
  return expected && presented && constantTimeEqual(*presented, *expected);
}

}  // namespace

struct Store::State {
  State(std::string directory, RandomFill randomFill)
      : dir(std::move(directory)),
        fill(std::move(randomFill)),
        file(dir + "/" + pairings::kFileName) {}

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
  std::error_code ec;
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // Claude Code works in it: a symbolic link put in its place (to the home directory, say)
  // would let it work elsewhere. The entry itself is examined, never what it points to.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec) {
    throw std::runtime_error("The sandbox directory " + dir + " cannot be used: " + ec.message() +
                             ".");
  }
  if (fs::is_symlink(status)) {
    throw std::runtime_error("The sandbox directory " + dir + " is a symbolic link.");
  }
  if (!fs::is_directory(status)) {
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
  map[origin] = pairings::entry(appName, sha256Hex(*token));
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
    digest = pairings::digestIn(state_->file.current(), origin, &info);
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
    digest = pairings::digestIn(*map, origin);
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

std::optional<std::string> Store::recordUse(const std::string& origin, RunUse use) {
  WriteLock locked(state_->writers, state_->dir);
  if (!locked.held()) return locked.reason();
  Map map = state_->loadForWrite();
  auto it = map.find(origin);
  if (it == map.end() || !it->second.is_object()) return std::nullopt;
  pairings::countUse(it->second, use);
  return locked.save(map);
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
      PairingInfo info = pairings::infoOf(origin, entry);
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
