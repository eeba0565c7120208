/*
 * Runs an io_context on a fixed set of named threads, with a pool for blocking work beside it. The
 * work guard keeps the threads in run() while nothing is queued. The destructor drops the guard,
 * stops the context, joins its threads and only then ends the pool.
 */
#include "morvane/runtime/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "morvane/runtime/thread_name.hpp"

namespace morvane::runtime {

struct Runtime::Impl {
  std::string name;
  boost::asio::io_context ctx;
  // Joined before ctx is destroyed: its last completions are posted to ctx.
  std::optional<BlockingPool> blocking;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::string thread_name, unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = cut_thread_name(thread_name);
  impl_->blocking.emplace(impl_->name, blocking_threads);
  impl_->work.emplace(impl_->ctx.get_executor());
  // With no worker, nothing would ever run the context.
  worker_threads = std::max(worker_threads, 1u);
  impl_->threads.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    // A raw pointer is enough, as the destructor joins the threads before impl_ is freed.
    impl_->threads.emplace_back([impl = impl_.get()] {
      set_current_thread_name(impl->name);
      impl->ctx.run();
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  // Without stop(), the joins would wait for all outstanding work to finish.
  impl_->ctx.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->blocking.reset();
  // The io_context's destructor then destroys the coroutines still suspended on it.
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

BlockingPool& Runtime::blocking() { return *impl_->blocking; }

}  // namespace morvane::runtime
