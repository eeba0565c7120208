/*
 * Drives Lanes from a runtime of its own and checks admission, cancellation, thrown errors,
 * yielding to foreground work and thread names. A test hands a lane call to `call`, which spawns
 * it on the caller runtime and gives a std::future that the gtest thread blocks on. GatedJobs keep
 * admitted jobs parked, so the free permits and the active count can be read while a lane is known
 * to be full. The closing counts are polled with `eventually`, so they need not have settled at
 * the moment the answer arrives. The thread checks read /proc and so need Linux.
 */
#include "lanes/lanes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/runtime/thread_name.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;
using model::Result;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Polls instead of sleeping for a fixed time, so the limit is only spent when the condition fails
// to come true. The predicate may run many times and must allow for that.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto until = clock_type::now() + limit;
  while (!pred()) {
    // The deadline is looked at only after a false answer, so the predicate is tried at least once
    // even with a limit of zero.
    if (clock_type::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// With the default wait of zero this only peeks. The value stays in the future, so the one
// permitted get() is still to come.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

// Jobs that wait until the test opens their own gate.
struct GatedJobs {
  // The vector gets its full size here and does not grow later, so gates[i] stays in place while a
  // job is suspended on it. A cancellation token serves as the gate, and cancelling it opens the
  // gate.
  explicit GatedJobs(std::size_t n) : gates(n) {}
  asio::awaitable<Result<int>> job(std::size_t i) {
    // Counted before the wait, so started == n means that n jobs were let in and are now parked or
    // done. An awaitable's body does not run until it is awaited, so a refused job leaves the
    // count alone.
    started.fetch_add(1);
    co_await gates[i].cancelled();
    co_return static_cast<int>(i);
  }
  void open_all() {
    // The jobs reach the gates through `this`, so a test has to let them finish before its
    // GatedJobs goes out of scope.
    for (auto& g : gates) g.cancel();
  }
  std::vector<runtime::CancellationToken> gates;
  std::atomic<int> started{0};
};

// Stands for the operation that calls into the lanes: its own run time.
class LanesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use `lanes`
  // without checking it.
  void SetUp() override {
    auto built = Lanes::build();
    ASSERT_TRUE(built) << built.error().message;
    lanes = std::move(*built);
  }
  template <class T>
  std::future<T> call(asio::awaitable<T> a) {
    // An exception that escapes the awaitable is rethrown by the future's get(), on the test's
    // thread.
    return asio::co_spawn(caller.executor(), std::move(a), asio::use_future);
  }
  // Runs `a` on the lane's own threads, as the account tasks do, for a caller that waits.
  std::future<void> call_on(LaneId lane, asio::awaitable<void> a) {
    // The executor and the awaitable are parameters, not captures, because parameters are kept in
    // the coroutine frame. Captures would die with this local lambda when call_on returns, before
    // the coroutine is finished.
    auto hop = [](asio::any_io_executor ex, asio::awaitable<void> a) -> asio::awaitable<void> {
      co_await asio::co_spawn(ex, std::move(a), asio::use_awaitable);
    };
    return call(hop(lanes->executor(lane), std::move(a)));
  }

  // Declared before `lanes`, so the fixture lets go of the lanes first, while the caller's runtime
  // is still there. The name does not start with "morvane-", the prefix that the thread test
  // requires to be gone.
  runtime::Runtime caller{"test-caller", 1, 1};
  std::shared_ptr<Lanes> lanes;
};

// `waits` tells whether a request beyond the permits queues or is refused, and
// `counts_as_foreground` whether running jobs show up in active().
struct AdmissionCase {
  LaneId lane;
  std::size_t permits;
  bool waits;
  bool counts_as_foreground;
};

class LaneAdmission : public LanesTest, public ::testing::WithParamInterface<AdmissionCase> {};

// One job more than the lane has permits: for search, jobs 0 to 3 fill the lane and job 4 is the
// extra request.
TEST_P(LaneAdmission, AFullLaneRefusesAtOnceOrWaitsAndAFreedPermitAdmitsTheNext) {
  const auto c = GetParam();
  GatedJobs jobs(c.permits + 1);
  std::vector<std::future<Result<int>>> running;
  for (std::size_t i = 0; i < c.permits; ++i)
    running.push_back(call(lanes->run(c.lane, std::nullopt, jobs.job(i))));
  // The permits are read only once the jobs are known to be inside. Earlier, some of the spawned
  // calls might not have taken theirs yet.
  ASSERT_TRUE(eventually([&] { return jobs.started.load() == static_cast<int>(c.permits); }));
  EXPECT_EQ(lanes->permits(c.lane).available(), 0u);
  EXPECT_EQ(lanes->active(), c.counts_as_foreground ? c.permits : 0u);

  auto extra = call(lanes->run(c.lane, std::nullopt, jobs.job(c.permits)));
  if (!c.waits) {
    // The extra job's gate is still closed, so if the lane let it in by mistake, this times out
    // and fails instead of hanging in get().
    ASSERT_TRUE(ready(extra, 2000ms));
    EXPECT_EQ(extra.get(), Result<int>(std::unexpected(lane_busy(Lanes::name(c.lane)))));
    // Gives a job that was started by mistake time to raise the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(jobs.started.load(), static_cast<int>(c.permits))
        << "a refused job must not be started";
    jobs.gates[0].cancel();
    ASSERT_EQ(running[0].get(), Result<int>(0));
    // Opened beforehand so that the job ends by itself. The call follows straight after job 0's
    // answer, so on a lane that refuses, the permit must be free again by the time that answer is
    // delivered.
    jobs.gates[c.permits].cancel();
    EXPECT_EQ(call(lanes->run(c.lane, std::nullopt, jobs.job(c.permits))).get(),
              Result<int>(static_cast<int>(c.permits)));
  } else {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ready(extra));
    EXPECT_EQ(jobs.started.load(), static_cast<int>(c.permits));
    // Opening this gate does not complete the extra request yet, since its job has not been
    // admitted. Once job 0 gives up its permit, the job can run straight through.
    jobs.gates[c.permits].cancel();
    jobs.gates[0].cancel();  // frees the permit the waiting request gets
    ASSERT_EQ(running[0].get(), Result<int>(0));
    ASSERT_TRUE(ready(extra, 2000ms));
    EXPECT_EQ(extra.get(), Result<int>(static_cast<int>(c.permits)));
  }
  jobs.open_all();
  // Starts at 1 because running[0] was already consumed, and a future gives its value only once.
  for (std::size_t i = 1; i < running.size(); ++i)
    EXPECT_EQ(running[i].get(), Result<int>(static_cast<int>(i)));
  EXPECT_TRUE(eventually([&] { return lanes->permits(c.lane).available() == c.permits; }));
  EXPECT_EQ(lanes->active(), 0u);
}

// Only the interactive lane queues its surplus, and only the background lane stays out of the
// active count. The lane name becomes the test name suffix, which gtest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Lanes, LaneAdmission,
                         ::testing::Values(AdmissionCase{lane::interactive, 64, true, true},
                                           AdmissionCase{lane::search, 4, false, true},
                                           AdmissionCase{lane::fetch, 32, false, true},
                                           AdmissionCase{lane::background, 8, false, false}),
                         [](const auto& info) {
                           return std::string(Lanes::name(info.param.lane));
                         });

TEST_F(LanesTest, ATokenFiredBeforeTheFirstTurnNeverRunsTheJob) {
  GatedJobs jobs(1);
  // With the gate open, a job started by mistake would return 0 and fail the comparison instead of
  // blocking the test.
  jobs.open_all();
  runtime::CancellationToken token;
  token.cancel();
  EXPECT_EQ(call(lanes->run(lane::fetch, token, jobs.job(0))).get(),
            Result<int>(std::unexpected(AppError::cancelled())));
  EXPECT_EQ(jobs.started.load(), 0);
  EXPECT_TRUE(eventually(
      [&] { return lanes->permits(lane::fetch).available() == 32 && lanes->active() == 0; }));
}

TEST_F(LanesTest, ATokenFiredWhileTheJobRunsEndsItCancelled) {
  GatedJobs jobs(1);
  runtime::CancellationToken token;
  // The gate stays shut until the checks are over, so only the token can end this call.
  auto f = call(lanes->run(lane::interactive, token, jobs.job(0)));
  ASSERT_TRUE(eventually([&] { return jobs.started.load() == 1; }));
  token.cancel();
  EXPECT_EQ(f.get(), Result<int>(std::unexpected(AppError::cancelled())));
  EXPECT_TRUE(eventually(
      [&] { return lanes->permits(lane::interactive).available() == 64 && lanes->active() == 0; }));
  jobs.open_all();
}

TEST_F(LanesTest, DroppingTheCallerMidJobFiresTheTokenAndReturnsThePermitAndTheCount) {
  GatedJobs jobs(1);
  runtime::CancellationToken token;
  asio::cancellation_signal sig;
  std::promise<Result<int>> answer;
  asio::co_spawn(caller.executor(), lanes->run(lane::fetch, token, jobs.job(0)),
                 asio::bind_cancellation_slot(
                     sig.slot(), [&](std::exception_ptr, Result<int> r) { answer.set_value(r); }));
  ASSERT_TRUE(eventually([&] { return jobs.started.load() == 1; }));
  EXPECT_EQ(lanes->active(), 1u);
  // Emitted from the caller's executor, where the coroutine was spawned, because a cancellation
  // signal must not be used from another thread while the coroutine is working with its slot.
  asio::post(caller.executor(), [&] { sig.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(answer.get_future().get(), Result<int>(std::unexpected(AppError::cancelled())));
  // The test itself never cancels this token, so finding it fired shows that run() did so when its
  // caller was dropped.
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(eventually(
      [&] { return lanes->permits(lane::fetch).available() == 32 && lanes->active() == 0; }));
  jobs.open_all();
}

TEST_F(LanesTest, AThrowingJobGivesTaskFailedAndTheLaneStaysUsable) {
  auto thrower = []() -> asio::awaitable<Result<int>> {
    // Suspends once, so the exception comes from a resumed coroutine and not from its first
    // synchronous stretch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  // If each throw kept its permit, the four would be gone after round four and the fifth would
  // answer lane_busy instead of task_failed.
  for (int round = 0; round < 5; ++round) {  // more rounds than the search lane has permits
    EXPECT_EQ(call(lanes->run(lane::search, std::nullopt, thrower())).get(),
              Result<int>(std::unexpected(task_failed("boom"))));
  }
  auto fine = []() -> asio::awaitable<Result<int>> { co_return 7; };
  EXPECT_EQ(call(lanes->run(lane::search, std::nullopt, fine())).get(), Result<int>(7));
  EXPECT_TRUE(eventually(
      [&] { return lanes->permits(lane::search).available() == 4 && lanes->active() == 0; }));
}

TEST_F(LanesTest, ACpuJobGivesItsValueOnAPoolThreadAndOneThatThrowsGivesCancelled) {
  // The coroutine reads `this` through the lambda's capture, so the lambda is kept in a local that
  // outlives the get() below.
  auto on_pool = [this]() -> asio::awaitable<Result<std::string>> {
    co_return co_await lanes->run_cpu(
        []() -> Result<std::string> { return runtime::current_thread_name(); });
  };
  auto name = call(on_pool()).get();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("morvane-cpu-", 0), 0u) << *name;

  auto throws = [this]() -> asio::awaitable<Result<int>> {
    co_return co_await lanes->run_cpu([]() -> Result<int> { throw std::runtime_error("boom"); });
  };
  // A throw inside run_cpu comes back as a plain cancellation without the exception's text, unlike
  // run(), which reports task_failed("boom").
  EXPECT_EQ(call(throws()).get(), Result<int>(std::unexpected(AppError::cancelled())));
}

TEST(CpuPool, HasOneThreadFewerThanTheProcessorsAndAtLeastOne) {
  // Zero is what the standard library reports when the processor count is unknown. Subtracting one
  // from 0 or 1 must still leave one thread.
  EXPECT_EQ(cpu_pool_threads(0), 1u);
  EXPECT_EQ(cpu_pool_threads(1), 1u);
  EXPECT_EQ(cpu_pool_threads(2), 1u);
  EXPECT_EQ(cpu_pool_threads(8), 7u);
}

TEST_F(LanesTest, YieldToForegroundReturnsAtOnceWhenIdle) {
  auto t0 = clock_type::now();
  call_on(lane::background, lanes->yield_to_foreground(2s)).get();
  // Well under the limit it would wait for, so a loaded machine does not decide the result.
  EXPECT_LT(clock_type::now() - t0, 1s);
}

TEST_F(LanesTest, YieldToForegroundReturnsSoonAfterTheLastForegroundJobEnds) {
  // Holds the clock's tick count. Zero means that the job has not reached its end.
  std::atomic<clock_type::rep> job_end{0};
  auto slow = [&]() -> asio::awaitable<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    job_end = clock_type::now().time_since_epoch().count();
    co_return 1;
  };
  auto job = call(lanes->run(lane::interactive, std::nullopt, slow()));
  // Without this wait the yield could find the lanes idle and return before the job had begun.
  ASSERT_TRUE(eventually([&] { return lanes->active() == 1; }));
  call_on(lane::background, lanes->yield_to_foreground(2s)).get();
  auto back = clock_type::now();
  ASSERT_NE(job_end.load(), 0);
  auto end = clock_type::time_point(clock_type::duration(job_end.load()));
  EXPECT_GE(back, end);
  // The job notes its time just before it returns, so the 60 ms cover the lane's bookkeeping as
  // well as the wake-up of the waiter. The 300 ms job ends well inside the 2 s limit, so the limit
  // is not what ends the wait.
  EXPECT_LT(back - end, 60ms);
  EXPECT_EQ(job.get(), Result<int>(1));
}

TEST_F(LanesTest, YieldToForegroundGivesUpAfterItsLimitUnderAJobThatOutlivesIt) {
  GatedJobs jobs(1);
  auto job = call(lanes->run(lane::fetch, std::nullopt, jobs.job(0)));
  ASSERT_TRUE(eventually([&] { return lanes->active() == 1; }));
  auto t0 = clock_type::now();
  call_on(lane::background, lanes->yield_to_foreground(2s)).get();
  auto waited = clock_type::now() - t0;
  // The gate opens only after the measurement, so nothing but the limit can end the yield.
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 2500ms);
  jobs.open_all();
  EXPECT_EQ(job.get(), Result<int>(0));
}

// Counts this process's threads by name. The kernel keeps 15 characters of a name, so
// "morvane-interactive" is listed as "morvane-interac". A thread that ends between the listing and
// the read is counted under an empty name.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++out[name];
  }
  return out;
}

TEST_F(LanesTest, EveryThreadCarriesItsLaneNameAsTheKernelShowsIt) {
  auto cpu = [this]() -> asio::awaitable<Result<int>> {
    co_return co_await lanes->run_cpu([] { return Result<int>(1); });
  };
  ASSERT_EQ(call(cpu()).get(), Result<int>(1));
  // A thread takes its name once it runs, which on a loaded machine can be after the lanes exist.
  std::map<std::string, int> names;
  // The last listing stays in `names`, so after a timeout the separate checks below show which
  // lane had the wrong count.
  EXPECT_TRUE(eventually([&] {
    names = thread_names();
    return names["morvane-interac"] == 6 && names["morvane-search"] == 6 &&
           names["morvane-fetch"] == 6 && names["morvane-backgro"] == 3;
  }));
  // Worker threads plus blocking threads of each lane.
  EXPECT_EQ(names["morvane-interac"], 6);
  EXPECT_EQ(names["morvane-search"], 6);
  EXPECT_EQ(names["morvane-fetch"], 6);
  EXPECT_EQ(names["morvane-backgro"], 3);
  EXPECT_GE(names["morvane-cpu-0"], 1);

  // Drops the fixture's reference, after which the lanes' threads have to end.
  lanes.reset();
  // A joined thread can still be listed for a moment while the kernel tears it down.
  const auto none_left = [&] {
    names = thread_names();
    return std::ranges::none_of(names,
                                [](const auto& e) { return e.first.starts_with("morvane-"); });
  };
  EXPECT_TRUE(eventually(none_left));
  for (const auto& [name, n] : names)
    EXPECT_NE(name.rfind("morvane-", 0), 0u) << name << " outlived the lanes";
}

}  // namespace
}  // namespace morvane::engine
