// What tells one version of a file from another without reading it: a rewrite by rename shows
// as another file (device and inode), an edit in place as another size or modification time.
// On any system the modification time is compared to the finest unit the file system keeps.
#pragma once

#include "platform/Fd.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNanoseconds = 0;
  bool regular = false;  // a regular file, not a directory or a device
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what path names, following symbolic links; none when it cannot be examined
// (errno says why).
std::optional<FileStamp> stampOf(const std::string& path);
// The stamp of an open file.
std::optional<FileStamp> stampOf(int fd);

// A regular file's bytes with the stamp of the very file that was read, so that a rename in
// between cannot pair one version's stamp with another's bytes. The file stays open: while it
// is, its inode cannot be freed and its number cannot come back as a later version's.
struct StampedText {
  Fd file;
  FileStamp stamp;
  std::string text;
};
// None when it cannot be read, with errno set (ENOENT when it is missing, EISDIR when it is
// not a regular file).
std::optional<StampedText> readStamped(const std::string& path);

}  // namespace vantorel
