// BlockingPool: a fixed set of named threads for work that blocks (SQLite, file I/O, MIME
// parsing), so that it never runs on an asynchronous run time's threads. Safe to use from
// any thread. The destructor lets queued work finish, then joins the threads; it must not run
// on one of the pool's own threads.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace morvane::runtime {

class BlockingPool {
 public:
  // `threads` of at least one, each named `thread_name` (cut to 15 bytes).
  BlockingPool(std::string thread_name, unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor get_executor() const;
  const std::string& thread_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::runtime
