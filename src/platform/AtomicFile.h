// Replacing a file's content all at once: a reader sees the old content or the new, never a
// mix, and after a crash the file holds one of them whole. On any system the new content is
// on disk before it takes the old one's place.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vantorel {

// Writes text to dir/name with exactly mode (not masked by the umask). Nothing when the new
// content is in place; otherwise the system's error number, and the old file is untouched.
// Temporary files that writers killed mid-write left in dir are removed on the way.
std::optional<int> replaceFile(const std::string& dir, const std::string& name,
                               const std::string& text, mode_t mode);

}  // namespace vantorel
