/*
 * Folds bursts of GLib network-change signals into one callback, made once a full quiet period
 * passes without another signal. Each signal replaces the pending timer: with 500 ms of quiet,
 * signals at 0 and 300 ms give one call at about 800 ms.
 */
#include "morvane/platform/network_watch.hpp"

#include <gio/gio.h>

namespace morvane::platform {

NetworkWatch::NetworkWatch(std::function<void()> changed, std::chrono::milliseconds quiet)
    : changed_(std::move(changed)), quiet_(quiet) {}

std::unique_ptr<NetworkWatch> NetworkWatch::start(std::function<void()> changed, std::chrono::milliseconds quiet) {
  std::unique_ptr<NetworkWatch> w(new NetworkWatch(std::move(changed), quiet));
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  w->monitor_ = g_object_ref(monitor);
  w->handler_ = g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), w.get());
  return w;
}

NetworkWatch::~NetworkWatch() {
  if (timer_) g_source_remove(timer_);
  if (monitor_) {
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
  }
}

void NetworkWatch::on_network_changed(void*, int, void* self) {
  auto* w = static_cast<NetworkWatch*>(self);
  if (w->timer_) g_source_remove(w->timer_);
  w->timer_ = g_timeout_add(static_cast<guint>(w->quiet_.count()), on_quiet, w);
}

int NetworkWatch::on_quiet(void* self) {
  auto* w = static_cast<NetworkWatch*>(self);
  // Cleared first because returning G_SOURCE_REMOVE ends this source; the destructor or a later
  // signal must not remove its old id.
  w->timer_ = 0;
  if (w->changed_) w->changed_();
  return G_SOURCE_REMOVE;
}

}  // namespace morvane::platform
