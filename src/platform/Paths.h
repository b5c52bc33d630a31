// Where the user's files are.
#pragma once

#include <string>

namespace vantorel {

// $HOME when set and not empty, else the home directory of the password database; empty when
// neither is known.
std::string homeDirectory();

}  // namespace vantorel
