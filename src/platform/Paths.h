// Where the user's files are.
#pragma once

#include <optional>
#include <string>

namespace vantorel {

// $HOME when set and not empty, else the home directory of the password database; empty when
// neither is known.
std::string homeDirectory();

// A folder for this user's sockets that lasts as long as the session and that only this user
// may enter; none when the system offers none that is safe ($XDG_RUNTIME_DIR where the desktop
// sets it, checked to be a directory of this user's with no access for others).
std::optional<std::string> privateRuntimeDirectory();

// A regular file the current user may execute (a directory's search permission does not count).
bool isExecutableFile(const std::string& path);

}  // namespace vantorel
