// Starting this program again in place of the running process.
#pragma once

#include <string>
#include <vector>

namespace vantorel {

// Replaces the process with a new run of this same executable, given args after the program
// name (argv[0], kept as it was). Returns only when that failed.
void relaunch(const char* programName, const std::vector<std::string>& args);

}  // namespace vantorel
