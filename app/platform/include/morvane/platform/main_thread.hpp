// Hands work to the main thread, the one that runs the default GLib main context (and so GTK and
// WebKit).
#pragma once

namespace morvane::platform {

// A GSourceFunc: return 0 (G_SOURCE_REMOVE) to run once.
using MainFn = int (*)(void* data);

// Runs fn(data) on the main thread: at once when called there (as g_main_context_invoke does),
// else from an idle source of the default main context at default priority, in call order.
// g_main_context_invoke alone would run it on a worker thread whenever that thread can take the
// context, which it can between two iterations of the main loop.
void invoke_on_main(MainFn fn, void* data);

// Whether the caller is the process's main thread.
bool on_main_thread();

}  // namespace morvane::platform
