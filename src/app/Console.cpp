#include "app/Console.h"

#include "app/AppState.h"
#include "app/Terminal.h"
#include "app/TtyApprover.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace vantorel::Console {

int run(int argc, char** argv, bool noDisplay, Executors& executors, Store& store) {
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  std::fprintf(stderr,
               "%sVantorel runs in the terminal: pairing requests are asked here. Press "
               "Ctrl+C to quit.\n",
               noDisplay ? "No display was found. " : "");

  AppState::Services services;
  services.server = VantorelServer::create(executors, store);
  services.answerDelay = Approval::configuredAnswerDelay();
  services.prompts = std::make_shared<ConsolePrompts>(std::make_shared<TtyApprover>(
      QStringLiteral("/dev/tty"), Approval::kTimeout, *services.answerDelay));
  // No terminal window to open: the script is written and the offer names it.
  services.terminal = [](const std::string& script) { return Terminal::write(script); };
  AppState& state = AppState::shared(std::move(services));
  QTimer::singleShot(0, &state, [&state] { state.start(); });
  return app.exec();
}

}  // namespace vantorel::Console
