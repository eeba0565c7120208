// The handlers of the update commands, for the handler table.
#pragma once

#include <memory>

#include "frame.hpp"

namespace morvane::commands::detail {

void update_status(std::shared_ptr<AppState> s, ipc::Invoke inv);
void update_check_now(std::shared_ptr<AppState> s, ipc::Invoke inv);
void update_restart(std::shared_ptr<AppState> s, ipc::Invoke inv);
void update_later(std::shared_ptr<AppState> s, ipc::Invoke inv);
void update_download(std::shared_ptr<AppState> s, ipc::Invoke inv);

}  // namespace morvane::commands::detail
