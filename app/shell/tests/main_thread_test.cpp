#include "morvane/platform/main_thread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace morvane::platform {
namespace {

struct Ran {
  std::atomic<bool> done{false};
  std::thread::id on;
};

int record(void* data) {
  auto* r = static_cast<Ran*>(data);
  r->on = std::this_thread::get_id();
  r->done = true;
  return G_SOURCE_REMOVE;
}

// Iterates the default context until `r` has run, for at most a few seconds.
void run_main_until(const Ran& r) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!r.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

TEST(InvokeOnMain, FromAWorkerItRunsOnTheMainThreadThoughNobodyHoldsTheContext) {
  ASSERT_TRUE(on_main_thread());
  // No loop runs here, so a worker could take the free context and run the call itself.
  Ran r;
  std::thread worker([&] { invoke_on_main(record, &r); });
  worker.join();
  EXPECT_FALSE(r.done) << "ran on the calling worker";
  run_main_until(r);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.on, std::this_thread::get_id());
}

TEST(InvokeOnMain, OnTheMainThreadItRunsAtOnce) {
  Ran r;
  invoke_on_main(record, &r);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.on, std::this_thread::get_id());
  std::atomic<bool> elsewhere{true};
  std::thread([&] { elsewhere = on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace morvane::platform
