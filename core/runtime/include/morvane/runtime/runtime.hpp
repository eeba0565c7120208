// Runtime: one asynchronous run time, an io_context driven by named worker threads, with its
// own blocking pool whose threads carry the same name. The engine's work lanes are Runtimes
// named "morvane-" and the lane's name. Safe to use from any thread; destroy it from a thread
// that is not its own.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "morvane/runtime/blocking_pool.hpp"

namespace morvane::runtime {

class Runtime {
 public:
  Runtime(std::string thread_name, unsigned worker_threads, unsigned blocking_threads);
  // Stops the run time (pending coroutines are destroyed) and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::runtime
