// A prompt run relaying one-character deltas from the Claude Code stand-in: events per second
// from the child's pipe to onEvent, and the peak resident size, which must not grow with the
// number of lines.
#include "claude/ClaudeRun.h"
#include "claude/RunSlots.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

using Clock = std::chrono::steady_clock;

void relayDeltas(benchmark::State& state) {
  using namespace vantorel;
  const auto lines = state.range(0);
  char pattern[] = "/tmp/vantorel-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("FAKE_CLAUDE_SCENARIO", (dir + "/run.scn").c_str(), 1);
  std::ofstream(dir + "/run.scn") << "flood " << lines << "\nresult x\n";
  const std::string claude = std::string(VANTOREL_TEST_DIR) + "/claude/fake-claude";

  asio::thread_pool pool(4);
  RunSlots slots;
  std::int64_t relayed = 0;
  for (auto _ : state) {
    std::atomic<std::int64_t> deltas{0};
    Clock::time_point first{}, last{};
    std::promise<void> ended;
    auto run = ClaudeRun::start(
        pool, *slots.tryTake(), [&] { return dir; }, claude, Prompt::plainText("Hi"),
        [&](const std::string& name, const std::string&) {
          // Called on the run's strand only: no two calls overlap.
          if (name != "delta") return;
          if (deltas++ == 0) first = Clock::now();
          last = Clock::now();
        },
        [&] { ended.set_value(); });
    ended.get_future().wait();
    if (deltas != lines) state.SkipWithError("deltas lost");
    relayed += deltas;
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(relayed), benchmark::Counter::kIsRate);
  state.counters["maxRSS_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
}

BENCHMARK(relayDeltas)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
