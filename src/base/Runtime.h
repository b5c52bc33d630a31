// The process-wide execution contexts.
#pragma once

#include <asio.hpp>

#include <exception>
#include <string>

namespace vantorel {

// The shared worker pool. Each run's "vantorel.run" queue, every request task that may wait
// and every child-process watcher runs on it. Created on first use; lives until the process
// exits.
asio::thread_pool& workerPool();

// The network thread's context, for the server's "vantorel.net" queue: the listener and every
// connection. Only work that never waits runs there. Created on first use; lives until the
// process exits.
asio::io_context& networkContext();

// A completion handler for co_spawn that reports an exception escaping a task on standard
// error instead of dropping it.
struct ReportEscape {
  const char* what;
  void operator()(std::exception_ptr e) const;
};

}  // namespace vantorel
