// The two errors of the IMAP client and of everything that speaks IMAP on its behalf:
// {Server, "imap: …"} for refused commands and protocol limits, {Network, "imap: …"} for
// connection, TLS, I/O and time-out failures.
#pragma once

#include <string_view>

#include "morvane/model/error.hpp"

namespace morvane::imap {

model::AppError imap_error(std::string_view text);
model::AppError imap_io_error(std::string_view text);

}  // namespace morvane::imap
