/*
 * Runs a callback on the main thread, directly when already there if possible, otherwise through
 * the default main context.
 */
#include "morvane/platform/main_thread.hpp"

#include <unistd.h>

#include <glib.h>

namespace morvane::platform {

bool on_main_thread() { return ::gettid() == ::getpid(); }

void invoke_on_main(MainFn fn, void* data) {
  if (on_main_thread()) {
    g_main_context_invoke(nullptr, fn, data);
    return;
  }
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, which would let other events delay this call.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace morvane::platform
