#include "app/Console.h"

#include "app/AppState.h"
#include "app/InstanceChannel.h"
#include "app/Terminal.h"
#include "app/TtyApprover.h"
#include "base/Log.h"

#include <QCoreApplication>

#include <csignal>

namespace vantorel::Console {
namespace {

const QString kTerminal = QStringLiteral("/dev/tty");
constexpr const char* kNoDisplay = "No display was found. ";

}  // namespace

int run(int argc, char** argv, bool noDisplay, Executors& executors, Store& store) {
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  // Agents in the console may run side by side on one data directory (scripts, services on
  // several ports), but a desktop agent already running takes over. The first console agent
  // holds the channel, so that `vantorel stop` reaches it.
  InstanceChannel instance;
  if (auto status = instance.claimOrRunBeside()) return *status;
  const bool withTerminal = TtyApprover::terminalAvailable(kTerminal);
  if (withTerminal) {
    Log::info(std::string(noDisplay ? kNoDisplay : "") +
              "Vantorel runs in the terminal: pairing requests are asked here. Press Ctrl+C to "
              "quit.");
  } else {
    Log::warning(std::string(noDisplay ? kNoDisplay : "") +
                 "Vantorel runs without a terminal: pairing requests will be refused, as there "
                 "is nowhere to ask.");
  }

  AppState::Services services;
  services.server = VantorelServer::create(executors, store);
  services.answerDelay = Approval::configuredAnswerDelay();
  services.prompts = std::make_shared<ConsolePrompts>(
      withTerminal
          ? std::make_shared<TtyApprover>(kTerminal, Approval::kTimeout, *services.answerDelay)
          : nullptr);
  // No terminal window to open: the script is written and the offer names it.
  services.terminal = [](const std::string& script) {
    return Terminal::Launch{Terminal::write(script), true};
  };
  AppState state(std::move(services));
  instance.setCommand("show", [](const std::vector<std::string>&) {
    return "error " + std::string(InstanceChannel::kNoWindow);
  });
  instance.takeStop(state.httpServer().activity());
  QTimer::singleShot(0, &state, [&state] { state.start(); });
  return app.exec();
}

}  // namespace vantorel::Console
