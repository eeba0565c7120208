// The URL check that every resource URL of a displayed message passes. Pure apart from the
// context's counter of refused remote resources; safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::sanitize {

inline constexpr std::size_t MAX_DATA_URL_LEN = 4194304;

// Per-message context, built by the display pipeline and shared by its passes.
struct UrlContext {
  // Maps a content id to the local URL of an inline part; empty: no cid: reference resolves.
  std::function<std::optional<std::string>(std::string_view)> resolve_cid;
  // Remote http/https resources refused because allow_remote is false.
  std::atomic<unsigned> blocked_remote{0};
  bool allow_remote = false;
};

// Counts a resource reference that a pass removed without looking at it (a dropped rule,
// element or attribute) when it names a remote http or https resource and remote content is
// not allowed: whatever form it is removed in, a blocked remote resource is counted.
void count_removed_reference(UrlContext& context, std::string_view url);

// The URL to write for a resource reference, or nothing when it is refused.
std::optional<std::string> sanitize_url(UrlContext& context, std::string_view url);

// The lower-cased scheme before the first ':', when the text has a well-formed one.
std::optional<std::string> split_scheme(std::string_view text);

bool is_valid_cid_token(std::string_view text);

// The rules for http and https resources; answers the parser's serialisation of the URL.
std::optional<std::string> check_http_url(UrlContext& context, std::string_view text);

std::string strip_tab_newline(std::string_view text);

// True for the URLs of the program's own parts: schemes blob, data and morvane. No http address
// is local, a loopback one neither.
bool is_local_url(std::string_view url);

}  // namespace morvane::sanitize
