// The handler table of the program's commands, for ipc::dispatch_command. Slots whose command is
// not built yet are empty (the shell then rejects the call as not found). The table's handlers
// find their state with managed(); before manage() has run they answer the state text.
#pragma once

#include <memory>

#include "morvane/commands/app_state.hpp"
#include "morvane/ipc/dispatch.hpp"

namespace morvane::commands {

const ipc::HandlerTable& handler_table();

// Starts the handler of the call's command against `state` (the table's handlers pass
// managed()); the call is answered on the state's run time. False when this library has no
// handler for the command (the call is left unanswered).
bool run_command(std::shared_ptr<AppState> state, ipc::Invoke invoke);

}  // namespace morvane::commands
