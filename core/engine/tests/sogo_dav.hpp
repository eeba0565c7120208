// SOGo's own CardDAV and CalDAV, through curl as a harness user: the tests put data there as
// another client would and read back what SOGo keeps.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sogo_harness.hpp"

namespace morvane::engine::sogo {

// The answer body of `method` on the object `path` under /SOGo/dav/USER/; none when curl fails
// or the server answers with an error status. `body` goes as the request body when given.
inline std::optional<std::string> dav(const eas::integration::SogoHarness& h, const std::string& user,
                                      const std::string& method, const std::string& path,
                                      const std::string& content_type = {}, const std::string& body = {}) {
  std::string data_file;
  if (!body.empty()) {
    data_file = (h.dir() / ("dav-body-" + std::to_string(::getpid()))).string();
    std::ofstream(data_file, std::ios::binary) << body;
  }
  std::string cmd = "curl --noproxy '*' -sS --fail --max-time 30 --cacert '" + h.value("CA_FILE") + "' -u '" + user +
                    ":" + eas::integration::SogoHarness::password(user) + "' -X " + method;
  if (!content_type.empty()) cmd += " -H 'Content-Type: " + content_type + "'";
  if (method == "REPORT") cmd += " -H 'Depth: 1'";
  if (!data_file.empty()) cmd += " --data-binary '@" + data_file + "'";
  cmd += " 'https://127.0.0.1:" + h.value("HTTPS_PORT") + "/SOGo/dav/" + user + "/" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (!data_file.empty()) ::unlink(data_file.c_str());
  if (rc != 0) return std::nullopt;
  return out;
}

// The calendar data of the object of the collection `path` ("Calendar/personal/") that holds
// `needle`, XML entities resolved; none when no object does.
inline std::optional<std::string> caldav_object_with(const eas::integration::SogoHarness& h, const std::string& user,
                                                     const std::string& path, const std::string& needle) {
  auto answer = dav(h, user, "REPORT", path, "application/xml; charset=utf-8",
                    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
                    "<C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"/>"
                    "</C:comp-filter></C:filter>"
                    "</C:calendar-query>");
  if (!answer) return std::nullopt;
  const std::string& xml = *answer;
  for (std::size_t at = xml.find("calendar-data"); at != std::string::npos; at = xml.find("calendar-data", at + 1)) {
    const std::size_t open = xml.find('>', at);
    if (open == std::string::npos || xml[open - 1] == '/') continue;
    const std::size_t close = xml.find("</", open);
    if (close == std::string::npos) break;
    std::string data = xml.substr(open + 1, close - open - 1);
    at = close;
    if (data.find(needle) == std::string::npos) continue;
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
      bool replaced = false;
      for (auto [entity, ch] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#13;", '\r'}}) {
        if (data.compare(i, std::strlen(entity), entity) == 0) {
          out += ch;
          i += std::strlen(entity) - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) out += data[i];
    }
    return out;
  }
  return std::nullopt;
}

// The content lines of a vCard or iCalendar text, unfolded, without their line ends.
inline std::vector<std::string> content_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back() += line.substr(1);
    } else if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace morvane::engine::sogo
