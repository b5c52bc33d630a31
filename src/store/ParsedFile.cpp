#include "store/ParsedFile.h"

#include <cerrno>

namespace vantorel {

const pairings::Map& ParsedFile::current() {
  const auto stamp = stampOf(path_);
  if (!stamp && errno != ENOENT) return unreadable();
  if (isKept(stamp)) return map_;
  if (!stamp) return keep(std::nullopt, Fd(), {});
  if (!stamp->regular) return unreadable();
  auto read = readStamped(path_);
  if (!read) return errno == ENOENT ? keep(std::nullopt, Fd(), {}) : unreadable();
  return keep(read->stamp, std::move(read->file), pairings::parse(read->text));
}

const pairings::Map* ParsedFile::ifCurrent() const {
  const auto stamp = stampOf(path_);
  if (!stamp && errno != ENOENT) return nullptr;
  return isKept(stamp) ? &map_ : nullptr;
}

const pairings::Map& ParsedFile::keep(Version version, Fd file, pairings::Map map) {
  kept_ = version;
  file_ = std::move(file);
  map_ = std::move(map);
  return map_;
}

// Not kept: a file that could not be read (permissions, a directory in its place) may become
// readable without a new version.
const pairings::Map& ParsedFile::unreadable() {
  kept_.reset();
  file_ = Fd();
  map_.clear();
  return map_;
}

}  // namespace vantorel
