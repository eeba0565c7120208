/*
 * Filters URLs for mailto links and wraps them in JSON, takes a lone URL from the command line,
 * and decides when start links are due.
 */
#include "morvane/shell/deep_link.hpp"

#include <nlohmann/json.hpp>

namespace morvane::shell {

bool is_mailto_url(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::vector<std::string> mailto_payloads(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (!is_mailto_url(url)) continue;
    // Invalid UTF-8 is replaced rather than refused, so the link still reaches the page.
    out.push_back(nlohmann::json{{"url", url}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

std::vector<std::string> command_line_urls(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  // Starts at 1 because the first argument is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--automation") rest.push_back(args[i]);
  }
  // Two or more remaining arguments give nothing, not the first one.
  if (rest.size() != 1) return {};
  return rest;
}

bool start_links_due(std::chrono::milliseconds since_start, bool page_listens) {
  if (since_start < kStartLinksDelay) return false;
  // Between the delay and the limit, the page must be listening; from the limit on, links are due
  // regardless.
  return page_listens || since_start >= kStartLinksLimit;
}

}  // namespace morvane::shell
