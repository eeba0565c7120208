// What both private test servers need to come up on a port of their own: a free port, and a
// wait that accepts only a listener held by the server just started. A port picked free can be
// taken by another test's server before ours binds it; a connect alone would then reach that
// one, and the test would run against someone else's mailboxes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace morvane::imap::testing {

std::uint16_t free_port();

// True when the process `pid` holds a socket listening on 127.0.0.1:`port` (from /proc).
bool listens_on(pid_t pid, std::uint16_t port);

enum class ListenOutcome { Ours, Taken, Gone, TimedOut };
// Why a server whose wait ended so did not come up, for the test's skip text.
std::string_view not_started_reason(ListenOutcome outcome);

// Waits until `master()` (0 while it is not known yet) listens on the port. Taken: the port
// is held by another process. Gone: `alive()` said the server ended.
ListenOutcome wait_for_listener(const std::function<pid_t()>& master, const std::function<bool()>& alive,
                                std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace morvane::imap::testing
