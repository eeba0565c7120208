// attachment_open: the frame runs attachment_path, then the attachment is copied privately under
// its record's cleaned name, judged by that written name and the bytes, and handed to the opener.
#pragma once

#include "frame.hpp"

namespace morvane::commands::detail {

asio::awaitable<void> run_attachment_open(Call c);

}  // namespace morvane::commands::detail
