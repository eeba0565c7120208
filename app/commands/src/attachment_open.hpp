// attachment_open: the frame runs attachment_path, then the attachment is judged by its record
// (name and bytes), copied privately and handed to the opener.
#pragma once

#include "frame.hpp"

namespace morvane::commands::detail {

asio::awaitable<void> run_attachment_open(Call c);

}  // namespace morvane::commands::detail
