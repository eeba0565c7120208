// The desktop program: a GTK application (single instance over D-Bus) with one web context, the
// program's windows, its two schemes and the IPC transport. run() owns the main thread until the
// program ends.
#pragma once

#include <functional>
#include <string>

namespace morvane::shell {

// Starts the program; returns the process's exit code.
int run(int argc, char** argv);

// Sends the window event `name` with the JSON text `json_text` to every window; the page parses
// the text. Safe from any thread: the sending runs on the GTK main context.
void emit(std::string name, std::string json_text);

// Calls `then` on the GTK main context once every event emitted before this call has been run
// by the pages of the windows open then (or their views have gone). Safe from any thread.
void after_delivery(std::function<void()> then);

}  // namespace morvane::shell
