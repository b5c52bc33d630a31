// The shell whose login start-up files set up the user's PATH, as a terminal would start it.
#pragma once

#include <string>

namespace vantorel {

// On Linux: the user's shell in the password database when it is an executable file, else
// /bin/sh. Never a shell of our choosing: a bash user's PATH lives in ~/.profile or
// ~/.bash_profile, which `zsh -l` does not read. (On macOS, where zsh is the default shell and
// installers write to ~/.zprofile, an implementation may answer /bin/zsh first.)
std::string loginShell();

}  // namespace vantorel
