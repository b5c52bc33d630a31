#include "base/Runtime.h"
#include "base/Log.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

namespace vantorel {

namespace {

// Runs the context until it is stopped; a handler that throws is reported and the loop goes
// on, so that one failed connection does not end every other.
void runReporting(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Log::error(std::string("network task failed: ") + e.what());
    } catch (...) {
      Log::error("network task failed");
    }
  }
}

unsigned poolSize() {
  // At least four threads: a few blocking store reads must not stall the runs and the checks.
  return std::max(4u, std::thread::hardware_concurrency());
}

}  // namespace

Executors::Executors() : pool_(poolSize()), networkThread_([this] { runReporting(network_); }) {}

Executors::~Executors() {
  work_.reset();
  network_.stop();
  networkThread_.join();
  pool_.stop();
  pool_.join();
}

void ReportEscape::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log::error(std::string(what) + " failed: " + ex.what());
  } catch (...) {
    Log::error(std::string(what) + " failed");
  }
}

}  // namespace vantorel
