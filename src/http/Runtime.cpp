#include "http/Runtime.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vantorel {

asio::thread_pool& workerPool() {
  // At least four threads: a few blocking store reads must not stall the network strand.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;  // never destroyed: tasks may still run while the process exits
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
