// Stands for another agent process in the tests of what the platform layer promises across
// processes:
//   platform-helper hold-lock PATH   takes the FileLock on PATH, writes "held", and keeps it
//                                    until its standard input ends;
//   platform-helper start-child      starts `sleep 60` as a Child, writes its id, and waits to
//                                    be killed.
#include "platform/Child.h"
#include "platform/FileLock.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  using namespace vantorel;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-lock" && argc == 3) {
    FileLock lock(argv[2], 0600);
    if (lock.outcome() != FileLock::Outcome::held) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "start-child") {
    asio::thread_pool pool(1);
    auto spawned = Child::spawn(pool, {"/bin/sleep", {"60"}, std::nullopt, std::nullopt}, nullptr);
    auto* started = std::get_if<Child::Started>(&spawned);
    if (!started) return 1;
    std::printf("%d\n", static_cast<int>(started->child->pid()));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: platform-helper hold-lock PATH | start-child\n");
  return 2;
}
