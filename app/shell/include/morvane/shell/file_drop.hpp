// The paths of a native file drop: the local files named by a text/uri-list. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell {

// The absolute paths of the list's file:// URIs whose host is empty or "localhost", in order;
// comments, other schemes, remote hosts and paths that decode to a NUL are left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

// The text/uri-list of `paths` (file:// URIs, percent-encoded, CRLF after each).
std::string uri_list_from_paths(const std::vector<std::string>& paths);

}  // namespace morvane::shell
