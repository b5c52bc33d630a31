// The agent without its application shell: the server alone, until killed.
#include "server/Server.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // Accepted now so that scripts can pass it; the application shell gives it its meaning.
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  }
  (void)headless;

  // A peer that goes away mid-send must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = vantorel::VantorelServer::create();
  server->onStatus = [](const vantorel::ServerStatus& status) {
    std::fprintf(stderr, "Server status: %s\n", status.describe().c_str());
  };
  server->start(vantorel::VantorelServer::configuredPort());
  for (;;) pause();
}
