/*
 * Converts between the text/uri-list format of drag and drop and plain local paths, skipping
 * entries that do not name a local file.
 */
#include "morvane/shell/file_drop.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace morvane::shell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // Without a newline this was the last line, and emptying the list ends the loop.
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto uri = boost::urls::parse_uri(line);
    if (!uri || !iequals(uri->scheme(), "file") || !uri->has_authority()) continue;
    std::string host = uri->host();
    if (!host.empty() && !iequals(host, "localhost")) continue;
    if (uri->has_query() || uri->has_fragment()) continue;
    // path() is percent-decoded, so "%20" is a space here and "%00" a real NUL, which would cut
    // the path short in C calls.
    std::string path = uri->path();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) continue;
    out.push_back(std::move(path));
  }
  return out;
}

std::string uri_list_from_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    boost::urls::url u;
    u.set_scheme("file");
    u.set_host("");
    u.set_path(p);
    out += std::string(u.buffer()) + "\r\n";
  }
  return out;
}

}  // namespace morvane::shell
