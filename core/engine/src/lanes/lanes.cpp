#include "lanes/lanes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/runtime/thread_name.hpp"
#include "morvane/runtime/trace.hpp"

namespace morvane::engine {

namespace asio = boost::asio;

unsigned cpu_pool_threads(unsigned logical_processors) {
  return logical_processors > 1 ? logical_processors - 1 : 1;
}

ForegroundGuard::ForegroundGuard(std::shared_ptr<Counter> c) : c_(std::move(c)) {
  c_->active.fetch_add(1, std::memory_order_acq_rel);
}

ForegroundGuard::~ForegroundGuard() {
  if (!c_) return;
  // Only the decrement that ends at zero fires idle.
  if (c_->active.fetch_sub(1, std::memory_order_acq_rel) == 1) c_->idle.notify_all();
}

// A oneTBB arena of its own; the threads that enter it are named "morvane-cpu-{n}".
//
// oneTBB keeps its worker threads while any thread that ever touched the scheduler lives, so
// every call into it (building the arena, enqueueing, terminating) runs on one thread of the
// pool's own, "morvane-cpu-in". Once that thread has been joined, finalize can wait for the
// worker threads to end, and none outlives the pool.
struct Lanes::CpuPool {
  class Namer : public tbb::task_scheduler_observer {
   public:
    explicit Namer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~Namer() override { observe(false); }
    void on_scheduler_entry(bool) override {
      thread_local int index = -1;
      if (index < 0) index = next_.fetch_add(1);
      runtime::set_current_thread_name(fmt::format("morvane-cpu-{}", index));
    }

   private:
    std::atomic<int> next_{0};
  };

  explicit CpuPool(unsigned n) : handle(tbb::attach{}), threads(n), work(ctx.get_executor()) {
    submitter = std::thread([this] {
      runtime::set_current_thread_name("morvane-cpu-in");
      ctx.run();
    });
    std::promise<void> built;
    asio::post(ctx, [&] {
      try {
        arena.emplace(static_cast<int>(n), 0);
        arena->initialize();
        namer.emplace(*arena);
        built.set_value();
      } catch (...) {
        built.set_exception(std::current_exception());
      }
    });
    try {
      built.get_future().get();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~CpuPool() { stop(); }

  void enqueue(std::function<void()> job) {
    asio::post(ctx, [this, job = std::move(job)] { arena->enqueue(job); });
  }

  void stop() {
    asio::post(ctx, [this] {
      namer.reset();
      if (arena) arena->terminate();
    });
    work.reset();
    if (submitter.joinable()) submitter.join();
    // False only when another user of oneTBB in the process still holds the scheduler.
    (void)tbb::finalize(handle, std::nothrow);
  }

  tbb::task_scheduler_handle handle;
  unsigned threads;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread submitter;
  std::optional<tbb::task_arena> arena;
  std::optional<Namer> namer;
};

Lanes::Lane::Lane(const LaneSpec& s)
    : spec(s),
      rt(std::make_unique<runtime::Runtime>(fmt::format("morvane-{}", s.name), s.worker_threads,
                                            s.blocking_threads)),
      permits(s.permits) {}

Lanes::Lanes(Token) : fg_(std::make_shared<ForegroundGuard::Counter>()) {}

Lanes::~Lanes() {
  // The lanes first: their threads may have called into oneTBB, which keeps its workers while
  // such threads live. A CPU job that ends later answers into a closed channel.
  for (auto it = lanes_.rbegin(); it != lanes_.rend(); ++it) it->reset();
  cpu_.reset();
}

model::Result<std::shared_ptr<Lanes>> Lanes::build() {
  auto lanes = std::make_shared<Lanes>(Token{});
  for (std::size_t i = 0; i < kLaneSpecs.size(); ++i) {
    try {
      lanes->lanes_[i] = std::make_unique<Lane>(kLaneSpecs[i]);
    } catch (const std::system_error& e) {
      // The lanes built so far go with `lanes`.
      return std::unexpected(model::AppError::make(model::ErrorKind::Io,
                                                   fmt::format("runtime: {}", e.code().message())));
    }
  }
  try {
    lanes->cpu_ = std::make_unique<CpuPool>(cpu_pool_threads(std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    return std::unexpected(model::AppError::make(model::ErrorKind::Io, e.what()));
  }
  return lanes;
}

Lanes::Lane& Lanes::at(LaneId lane) {
  if (lane >= lanes_.size() || !lanes_[lane]) {
    std::fprintf(stderr, "morvane: lane index %u out of range\n", static_cast<unsigned>(lane));
    std::abort();
  }
  return *lanes_[lane];
}

std::string_view Lanes::name(LaneId lane) {
  if (lane >= kLaneSpecs.size()) return "unknown";
  return kLaneSpecs[lane].name;
}

bool Lanes::owns_this_thread() const {
  auto runs_here = [](const asio::any_io_executor& ex) {
    const auto* io = ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  };
  for (const auto& l : lanes_) {
    if (l && (runs_here(l->rt->executor()) || runs_here(l->rt->blocking().get_executor())))
      return true;
  }
  return false;
}

void Lanes::release(std::shared_ptr<Lanes> lanes) {
  if (!lanes) return;
  if (lanes.use_count() == 1 && lanes->owns_this_thread()) {
    std::thread([l = std::move(lanes)]() mutable { l.reset(); }).detach();
    return;
  }
  lanes.reset();
}

unsigned Lanes::cpu_threads() const { return cpu_ ? cpu_->threads : 0; }

void Lanes::spawn(LaneId lane, asio::awaitable<void> task) {
  Lane& l = at(lane);
  asio::co_spawn(l.rt->executor(), std::move(task), [name = l.spec.name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      runtime::trace(runtime::TraceLevel::Error, "engine::lanes",
                     fmt::format("task on {} failed: {}", name, ex.what()));
    } catch (...) {
      runtime::trace(runtime::TraceLevel::Error, "engine::lanes",
                     fmt::format("task on {} failed", name));
    }
  });
}

void Lanes::submit_cpu(std::move_only_function<void()> work) {
  // oneTBB copies the functor; the work itself is moved out and dropped once it has run, so the
  // reply channel closes when it ends without answering.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(work));
  cpu_->enqueue([shared] {
    std::move_only_function<void()> w = std::move(*shared);
    try {
      w();
    } catch (...) {
      // The awaiting side sees the channel close: "cancelled".
    }
  });
}

asio::awaitable<void> Lanes::yield_to_foreground(std::chrono::steady_clock::duration max) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + max;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // Read before the count, so a fall to zero after the check still ends the wait.
    const auto epoch = fg_->idle.epoch();
    if (active() == 0) co_return;
    const auto now = clock::now();
    if (now >= deadline) co_return;
    timer.expires_after(std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    auto [order, idle_ec, timer_ec] =
        // The idle wait is bound to this executor: inside a group its completion would otherwise
        // go to the system executor's threads.
        co_await asio::experimental::make_parallel_group(
            fg_->idle.async_wait(epoch, asio::bind_executor(ex, asio::deferred)),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)idle_ec;
    (void)timer_ec;
  }
}

}  // namespace morvane::engine
