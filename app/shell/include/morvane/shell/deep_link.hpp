// mailto: links handed to the running program: the filter and the "app://mailto" payloads. The
// links are passed on as data; the page decides what of them it honours.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell {

// Whether `url` is a mailto: link: begins with "mailto:" in any ASCII case.
bool is_mailto_url(std::string_view url);

// One "app://mailto" payload, {"url": the text unchanged}, per mailto: link, in order.
std::vector<std::string> mailto_payloads(const std::vector<std::string>& urls);

// The links of a command line (program path first): its one argument after the path, if it has
// exactly one besides the automation switch; none otherwise.
std::vector<std::string> command_line_urls(const std::vector<std::string>& args);

// The links the program was started with go to the pages no sooner than this after start-up,
// and then only once a page listens for "app://mailto"; a page that never listens gets them at
// kStartLinksLimit, so nothing waits forever.
inline constexpr std::chrono::milliseconds kStartLinksDelay{1500};
inline constexpr std::chrono::milliseconds kStartLinksLimit{60'000};

// Whether the start-up links are handed over now, `since_start` after start-up.
bool start_links_due(std::chrono::milliseconds since_start, bool page_listens);

}  // namespace morvane::shell
