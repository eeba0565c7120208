/*
 * Emits GLib's network-changed signal by hand and counts the watch's callbacks, iterating the
 * default main context in between so that pending work can run.
 */
#include "morvane/platform/network_watch.hpp"

#include <chrono>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;

void iterate_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

void network_changed() { g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE); }

TEST(NetworkWatch, ABurstOfChangesIsToldOnceWhenItIsOverAndNothingAfterTheWatchEnds) {
  int told = 0;
  auto watch = NetworkWatch::start([&] { ++told; }, 150ms);
  // The changes come 20 ms apart, well inside the 150 ms of quiet the watch waits for, so each one
  // puts the callback off again.
  for (int i = 0; i < 5; ++i) {
    network_changed();
    iterate_for(20ms);
  }
  EXPECT_EQ(told, 0) << "told while the burst lasts";
  iterate_for(600ms);
  EXPECT_EQ(told, 1);
  network_changed();
  iterate_for(600ms);
  EXPECT_EQ(told, 2);
  network_changed();
  watch.reset();
  iterate_for(400ms);
  EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace morvane::platform
