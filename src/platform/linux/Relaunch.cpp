#include "platform/Relaunch.h"

#include <unistd.h>

namespace vantorel {

void relaunch(const char* programName, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programName));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The running file itself, wherever argv[0] points (a relative path, a name on PATH).
  ::execv("/proc/self/exe", argv.data());
}

}  // namespace vantorel
