// mailto: links handed to the running program: the filter and the "app://mailto" payloads. The
// links are passed on as data; the page decides what of them it honours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell {

// Whether `url` is a mailto: link: begins with "mailto:" in any ASCII case.
bool is_mailto_url(std::string_view url);

// One "app://mailto" payload, {"url": the text unchanged}, per mailto: link, in order.
std::vector<std::string> mailto_payloads(const std::vector<std::string>& urls);

// The links of a command line (program path first): its one argument after the path, if it has
// exactly one; none otherwise.
std::vector<std::string> command_line_urls(const std::vector<std::string>& args);

}  // namespace morvane::shell
