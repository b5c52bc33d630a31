// Management from the command line: the connected sites, without the menu.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantorel::Cli {

enum class FrontEnd { tray, console };

struct Choice {
  std::optional<int> exitStatus;  // a command ran (or the arguments were wrong)
  FrontEnd frontEnd = FrontEnd::tray;
};

// Runs the command that args (without the program name) name, or says which front end to
// start when they name none: nothing for the tray, --headless for the console.
Choice run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vantorel::Cli
