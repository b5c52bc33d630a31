// Picks the front end and starts it: a management command, the tray, or the console.
#include "app/Cli.h"
#include "app/Console.h"
#include "app/VantorelApp.h"
#include "base/Runtime.h"
#include "platform/Display.h"
#include "platform/Limits.h"
#include "platform/Shutdown.h"
#include "store/Store.h"

#include <iostream>

int main(int argc, char** argv) {
  using namespace vantorel;
  auto choice = Cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (choice.exitStatus) return *choice.exitStatus;
  Limits::raiseDescriptorLimit();
  Limits::returnLargeBlocks();
  Shutdown::handleSignals();
  // The network thread and the worker pool of the server, and the pairings it serves. Never
  // destroyed: the application state that uses them lives until the process ends.
  // Held by statics, so that a process ending early (a second launch) leaks nothing.
  static auto* const executorsHeld = new Executors();
  static auto* const storeHeld = new Store(Store::defaultDataDir());
  Executors& executors = *executorsHeld;
  Store& store = *storeHeld;
  if (choice.frontEnd == Cli::FrontEnd::console)
    return Console::run(argc, argv, false, executors, store);
  // Without a display QApplication would end the process; the console mode needs none.
  std::string platforms = Display::platforms();
  if (platforms.empty()) return Console::run(argc, argv, true, executors, store);
  return VantorelApp::run(argc, argv, platforms, executors, store);
}
