/*
 * Checks that thread names are cut to 15 bytes, the Linux limit without the terminating zero, and
 * that a Runtime's worker and blocking threads carry the cut name. The first test covers the
 * cutting alone; the second compares the name reported in-process with the one the kernel holds.
 */
#include "morvane/runtime/thread_name.hpp"

#include <fstream>
#include <future>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

TEST(ThreadName, CutsToFifteenBytesWithoutSplittingUtf8) {
  // "morvane-" takes 8 bytes and an é two, so three of them reach 14 and a fourth would end at 16:
  // it is dropped whole, leaving a name shorter than the limit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"morvane-search", "morvane-search"},
      {"morvane-fetch01", "morvane-fetch01"},                  // exactly 15
      {"morvane-interactive", "morvane-interac"},
      {"morvane-background", "morvane-backgro"},
      {"store-writer-123456", "store-writer-12"},
      {"morvane-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "morvane-\xC3\xA9\xC3\xA9\xC3\xA9"},  // é at bytes 14-15
      {"morvane-cp\xE2\x82\xAC\xE2\x82\xAC", "morvane-cp\xE2\x82\xAC"},                  // € at bytes 13-15
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_thread_name(c.in), c.out) << c.in;
    EXPECT_LE(cut_thread_name(c.in).size(), kThreadNameMax);
  }
}

// Asks the kernel under the calling thread's own id, so it must run on the thread being checked.
std::string comm_of_current_thread() {
  std::ifstream f("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(ThreadName, PoolAndRuntimeThreadsCarryTheCutName) {
  Runtime rt("morvane-interactive", 2, 1);
  std::promise<std::pair<std::string, std::string>> worker, blocker;
  // Posted so that both names are read on a worker thread; the promise carries them back to the
  // test.
  boost::asio::post(rt.executor(), [&] { worker.set_value({current_thread_name(), comm_of_current_thread()}); });
  boost::asio::post(rt.blocking().get_executor(),
                    [&] { blocker.set_value({current_thread_name(), comm_of_current_thread()}); });
  auto w = worker.get_future().get();
  auto b = blocker.get_future().get();
  EXPECT_EQ(w.first, "morvane-interac");
  EXPECT_EQ(w.second, "morvane-interac");
  EXPECT_EQ(b.first, "morvane-interac");
  EXPECT_EQ(b.second, "morvane-interac");
}

}  // namespace
}  // namespace morvane::runtime
