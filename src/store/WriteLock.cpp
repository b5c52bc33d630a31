#include "store/WriteLock.h"

#include "platform/AtomicFile.h"

#include <filesystem>
#include <system_error>

namespace vantorel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0600;

std::string failedWith(int error) {
  return vantorel::cannotWrite(std::generic_category().message(error));
}

}  // namespace

std::string cannotWrite(const std::string& why) {
  return "Couldn't write pairings.json: " + why + ".";
}

std::string privateDirectory(std::string dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return dir;
}

WriteLock::WriteLock(std::mutex& writers, const std::string& dir)
    : guard_(writers),
      dir_(privateDirectory(dir)),
      lock_(dir_ + "/" + pairings::kLockName, kFileMode) {}

std::string WriteLock::reason() const {
  // Nothing is written without the lock: another process's change could be undone.
  if (lock_.outcome() == FileLock::Outcome::refused) {
    return cannotWrite(std::string(pairings::kLockName) + " could not be locked");
  }
  return failedWith(lock_.error());
}

std::optional<std::string> WriteLock::save(const pairings::Map& map) const {
  std::string text;
  try {
    text = nlohmann::json(map).dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return cannotWrite("a name or origin is not valid UTF-8");  // nothing is touched
  }
  if (auto error = replaceFile(dir_, pairings::kFileName, text, kFileMode)) {
    return failedWith(*error);
  }
  return std::nullopt;
}

}  // namespace vantorel
