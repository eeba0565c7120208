// The handler table of the program's commands, for ipc::dispatch_command. Slots whose command is
// not built yet are empty (the shell then rejects the call as not found).
#pragma once

#include "morvane/ipc/dispatch.hpp"

namespace morvane::commands {

const ipc::HandlerTable& handler_table();

}  // namespace morvane::commands
