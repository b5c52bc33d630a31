#include "base/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace vantorel {

asio::thread_pool& workerPool() {
  // At least four threads: a few blocking store reads must not stall the runs and the checks.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;  // never destroyed: tasks may still run while the process exits
}

asio::io_context& networkContext() {
  // One thread reads, parses, answers and writes every connection: a request that needs no
  // waiting is served without a single hand-off between threads.
  static auto* context = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "Vantorel: network task failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "Vantorel: network task failed\n");
        }
      }
    }).detach();
    return io;
  }();
  return *context;
}

void ReportEscape::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "Vantorel: %s failed: %s\n", what, ex.what());
  } catch (...) {
    std::fprintf(stderr, "Vantorel: %s failed\n", what);
  }
}

}  // namespace vantorel
