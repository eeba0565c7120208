#include "morvane/commands/handlers.hpp"

namespace morvane::commands {

const ipc::HandlerTable& handler_table() {
  static const ipc::HandlerTable table{};
  return table;
}

}  // namespace morvane::commands
