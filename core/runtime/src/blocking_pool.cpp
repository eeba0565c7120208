/*
 * Runs posted work on a fixed set of named threads sharing one io_context; destruction finishes
 * the work already queued, then joins them.
 */
#include "morvane/runtime/blocking_pool.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "morvane/runtime/thread_name.hpp"

namespace morvane::runtime {

struct BlockingPool::Impl {
  std::string name;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::string thread_name, unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->name = cut_thread_name(thread_name);
  // Taken before any thread starts: with nothing queued, run() would otherwise return at once and
  // end its thread.
  impl_->work.emplace(impl_->ctx.get_executor());
  threads = std::max(threads, 1u);
  impl_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // The raw pointer stays valid because the destructor joins every thread before impl_ is freed.
    impl_->threads.emplace_back([impl = impl_.get()] {
      set_current_thread_name(impl->name);
      impl->ctx.run();
    });
  }
}

BlockingPool::~BlockingPool() {
  // Must precede the joins: while the guard is held, run() never returns on an empty queue.
  impl_->work.reset();
  for (auto& t : impl_->threads) t.join();
}

boost::asio::any_io_executor BlockingPool::get_executor() const { return impl_->ctx.get_executor(); }

const std::string& BlockingPool::thread_name() const { return impl_->name; }

}  // namespace morvane::runtime
