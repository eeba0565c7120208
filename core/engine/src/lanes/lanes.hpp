// Lanes: where the engine's work runs. Four lanes, each its own Runtime (worker and blocking
// threads named "morvane-" and the lane's name, cut to 15 bytes) with a cap on concurrent
// jobs, and a CPU pool for pure computation. User requests run on interactive, search and
// fetch; the accounts' long-running tasks on background (the outbox task on interactive), so
// the two share neither threads nor permits.
//
// Three ways in: spawn (a detached task, no permit), run (one request's job under a permit and
// a cancellation token) and run_cpu (a closure on the CPU pool). While jobs run on the three
// foreground lanes, background work steps aside for short moments (yield_to_foreground).
//
// Built once per engine and shared; every member is safe to call from any thread. Destroy it
// from a thread that is none of its own: the destructor stops the run times (tasks still
// suspended on them are destroyed) and waits for every thread, the CPU pool's included.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "morvane/model/error.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/runtime/notification.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/runtime/semaphore.hpp"

#include "errors.hpp"

namespace morvane::engine {

using LaneId = std::uint8_t;

namespace lane {
inline constexpr LaneId interactive = 0;
inline constexpr LaneId search = 1;
inline constexpr LaneId fetch = 2;
inline constexpr LaneId background = 3;
}  // namespace lane

struct LaneSpec {
  std::string_view name;
  unsigned worker_threads;
  unsigned blocking_threads;
  std::size_t permits;
  bool waits_for_permit;  // else a full lane refuses at once
};

inline constexpr std::array<LaneSpec, 4> kLaneSpecs = {{
    {"interactive", 2, 4, 64, true},
    {"search", 2, 4, 4, false},
    {"fetch", 2, 4, 32, false},
    {"background", 1, 2, 8, false},
}};

// The CPU pool's size on a machine reporting `logical_processors`: one fewer, at least one.
unsigned cpu_pool_threads(unsigned logical_processors);

// Held by every job admitted on interactive, search and fetch: counts it in `active` and fires
// `idle` when the count falls back to zero.
class ForegroundGuard {
 public:
  struct Counter {
    std::atomic<std::uint64_t> active{0};
    runtime::Notification idle;
  };

  explicit ForegroundGuard(std::shared_ptr<Counter> c);
  ForegroundGuard(ForegroundGuard&& o) noexcept : c_(std::move(o.c_)) {}
  ForegroundGuard& operator=(ForegroundGuard&&) = delete;
  ForegroundGuard(const ForegroundGuard&) = delete;
  ~ForegroundGuard();

 private:
  std::shared_ptr<Counter> c_;
};

namespace detail {

// The job's own result, or "task failed: …" when it throws. The unwinding of an abandoned job
// (operation_aborted) passes through.
template <class T>
boost::asio::awaitable<model::Result<T>> catch_faults(
    boost::asio::awaitable<model::Result<T>> job) {
  try {
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(task_failed(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failed(e.what()));
  } catch (...) {
    co_return std::unexpected(task_failed("unknown exception"));
  }
}

// The task that run() places on a lane. It owns the permit and the guard and lets them go before
// it answers, so a caller that has its answer sees them returned. Destroyed unfinished (its run
// time going away), it answers nothing and the caller gets "cancelled".
template <class T>
boost::asio::awaitable<void> lane_job(boost::asio::awaitable<model::Result<T>> job,
                                      runtime::CancellationToken token,
                                      runtime::SemaphorePermit permit,
                                      std::optional<ForegroundGuard> guard,
                                      runtime::ChannelSender<model::Result<T>> reply) {
  model::Result<T> r = co_await runtime::with_cancellation(token, catch_faults(std::move(job)));
  guard.reset();
  permit.release();
  reply.try_send(std::move(r));
}

}  // namespace detail

class Lanes {
  struct Token {};

 public:
  // The four lanes in index order, then the CPU pool of cpu_pool_threads(processors) threads.
  // {Io, "runtime: …"} when a run time cannot be built, {Io, the pool's text} for the pool.
  static model::Result<std::shared_ptr<Lanes>> build();

  explicit Lanes(Token);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Starts a long-running task on the lane, detached: no permit, no guard, no token. A task
  // that throws ends there (the fault is traced).
  void spawn(LaneId lane, boost::asio::awaitable<void> task);

  // Runs one request's job on the lane under one of its permits. A full lane refuses at once
  // with "{} lane is busy" (nothing is started), except interactive, which waits in arrival
  // order. The job runs under `cancel` (a fresh token when none is given): once it fires, the
  // job is abandoned and the answer is "cancelled"; a token fired before the job's first turn
  // keeps it from running at all. A caller that stops waiting (cancelled through its slot, or
  // its frame destroyed) fires the token. A job that throws gives "task failed: …", and the lane
  // stays usable. As with runtime::with_cancellation, a result ready in the same turn as the
  // cancel is returned rather than reported cancelled.
  template <class T>
  boost::asio::awaitable<model::Result<T>> run(LaneId lane,
                                               std::optional<runtime::CancellationToken> cancel,
                                               boost::asio::awaitable<model::Result<T>> job);

  // Runs `f` (returning a model::Result) on the CPU pool and waits for its value without
  // holding a thread; "cancelled" when it ends without one (it threw).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_cpu(F f);

  // Completes when no job runs on the foreground lanes, or after `max`, whichever is first;
  // waits without holding a thread, looking again at least every 50 ms.
  boost::asio::awaitable<void> yield_to_foreground(std::chrono::steady_clock::duration max);

  // Jobs admitted on interactive, search and fetch and not yet ended.
  std::uint64_t active() const { return fg_->active.load(std::memory_order_acquire); }
  runtime::Notification& idle() { return fg_->idle; }

  runtime::Runtime& runtime(LaneId lane) { return *at(lane).rt; }
  boost::asio::any_io_executor executor(LaneId lane) { return at(lane).rt->executor(); }
  runtime::AsyncSemaphore& permits(LaneId lane) { return at(lane).permits; }
  static std::string_view name(LaneId lane);
  unsigned cpu_threads() const;

  // Drops `lanes`; when that is the last reference and the caller is one of the lanes' own
  // threads, the destruction (which joins those threads) moves to a thread of its own.
  static void release(std::shared_ptr<Lanes> lanes);

 private:
  struct Lane {
    explicit Lane(const LaneSpec& s);
    const LaneSpec& spec;
    std::unique_ptr<runtime::Runtime> rt;
    runtime::AsyncSemaphore permits;
  };
  struct CpuPool;

  // A lane index of 4 or more is a programming error: the program ends.
  Lane& at(LaneId lane);
  bool owns_this_thread() const;
  void submit_cpu(std::move_only_function<void()> work);

  std::shared_ptr<ForegroundGuard::Counter> fg_;
  std::array<std::unique_ptr<Lane>, 4> lanes_;
  std::unique_ptr<CpuPool> cpu_;
};

template <class T>
boost::asio::awaitable<model::Result<T>> Lanes::run(
    LaneId id, std::optional<runtime::CancellationToken> cancel,
    boost::asio::awaitable<model::Result<T>> job) {
  Lane& l = at(id);
  auto permit = l.permits.try_acquire();
  if (!permit) {
    if (!l.spec.waits_for_permit) co_return std::unexpected(lane_busy(l.spec.name));
    auto waited = co_await l.permits.acquire();
    if (!waited) co_return std::unexpected(model::AppError::cancelled());
    permit.emplace(std::move(*waited));
  }
  std::optional<ForegroundGuard> guard;
  if (id != lane::background) guard.emplace(fg_);
  runtime::CancellationToken token = cancel ? std::move(*cancel) : runtime::CancellationToken();

  // Fires the token unless the answer came: the caller stopped waiting.
  struct FireOnDrop {
    runtime::CancellationToken token;
    bool armed = true;
    ~FireOnDrop() {
      if (armed) token.cancel();
    }
  } fire{token};

  auto channel = runtime::make_channel<model::Result<T>>(1);
  auto rx = std::move(channel.second);
  boost::asio::co_spawn(l.rt->executor(),
                        detail::lane_job<T>(std::move(job), token, std::move(*permit),
                                            std::move(guard), std::move(channel.first)),
                        [](std::exception_ptr) {});
  std::optional<model::Result<T>> r = co_await rx.recv();
  if (!r) co_return std::unexpected(model::AppError::cancelled());
  fire.armed = false;
  co_return std::move(*r);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Lanes::run_cpu(F f) {
  using R = std::invoke_result_t<F&>;
  auto channel = runtime::make_channel<R>(1);
  auto rx = std::move(channel.second);
  submit_cpu([f = std::move(f), tx = std::move(channel.first)]() mutable { tx.try_send(f()); });
  std::optional<R> r = co_await rx.recv();
  if (!r) co_return std::unexpected(model::AppError::cancelled());
  co_return std::move(*r);
}

}  // namespace morvane::engine
