// pairings.json as last parsed. Each read costs a stat; the file is parsed again only when the
// stamp shows another version. Every write replaces the file by rename, so a rewrite always
// shows as another inode; size and modification time also catch an editor that writes in
// place. Not thread-safe: the store's cache mutex guards it.
#pragma once

#include "platform/Fd.h"
#include "platform/FileStamp.h"
#include "store/PairingsSchema.h"

#include <optional>
#include <string>

namespace vantorel {

class ParsedFile {
 public:
  explicit ParsedFile(std::string path) : path_(std::move(path)) {}
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;

  // The file as it is now, parsed again if it changed. A file that is missing or cannot be
  // read reads as no pairings.
  const pairings::Map& current();

  // The parsed copy when it is the file as it is now; null when the file must be read.
  const pairings::Map* ifCurrent() const;

 private:
  // A missing file is a version of its own: none.
  using Version = std::optional<FileStamp>;

  bool isKept(const Version& version) const { return kept_ && *kept_ == version; }
  const pairings::Map& keep(Version version, Fd file, pairings::Map map);
  const pairings::Map& unreadable();

  const std::string path_;
  std::optional<Version> kept_;  // none: nothing parsed
  // Open while its version is the parsed one: the inode cannot be freed, so its number cannot
  // come back as a later version's.
  Fd file_;
  pairings::Map map_;
};

}  // namespace vantorel
