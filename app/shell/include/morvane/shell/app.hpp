// The desktop program: a GTK application (single instance over D-Bus) with one web context, the
// program's windows, its two schemes and the IPC transport. run() owns the main thread until the
// program ends.
#pragma once

namespace morvane::shell {

// Starts the program; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace morvane::shell
