// The execution contexts: the threads the agent's work runs on.
#pragma once

#include <asio.hpp>

#include <exception>
#include <string>
#include <thread>

namespace vantorel {

// The agent's threads: the network thread and the worker pool. Made by whoever runs the agent
// (main() for the tray and the console, a test for its servers) and passed down to the
// server; the server's strand "vantorel.net" is made on network(), its request tasks and
// prompt runs run on pool(). Destroying it stops both and joins their threads, dropping work not
// yet started: whatever uses them must go first.
class Executors {
 public:
  Executors();
  ~Executors();
  Executors(const Executors&) = delete;
  Executors& operator=(const Executors&) = delete;

  // One thread reads, parses, answers and writes every connection: a request that needs no
  // waiting is served without a single hand-off between threads. Only work that never waits
  // runs there.
  asio::io_context::executor_type network() { return network_.get_executor(); }
  // Request tasks that may wait, the prompt runs and their children.
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::io_context network_{1};  // first: the pool's dropped tasks may still post to it
  asio::executor_work_guard<asio::io_context::executor_type> work_{network_.get_executor()};
  asio::thread_pool pool_;
  std::thread networkThread_;
};

// A completion handler for co_spawn that reports an exception escaping a task on standard
// error instead of dropping it.
struct ReportEscape {
  const char* what;
  void operator()(std::exception_ptr e) const;
};

}  // namespace vantorel
