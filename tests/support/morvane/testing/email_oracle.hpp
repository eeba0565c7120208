// Python's email package (Debian's python3, tests only) as an outside reader of message files:
// runs tests/support/email_oracle.py, whose path the test target gets as MORVANE_EMAIL_ORACLE
// (morvane_build_paths), on a list of files and returns its reading of each.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern const char MORVANE_EMAIL_ORACLE[];

namespace morvane::testing {

struct EmailView {
  int defects = -1;
  std::size_t longest_line = 0;
  std::optional<std::string> subject, from, to, cc;
  std::vector<std::optional<std::string>> names;  // per leaf part: filename, then Content-Type name
};

inline std::optional<std::string> unhex(const std::string& h) {
  if (h == "-") return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// One view per file, in order; fewer when Python failed (the test then sees the count differ).
inline std::vector<EmailView> python_email_view(const std::vector<std::filesystem::path>& files) {
  std::string cmd = std::string("/usr/bin/python3 '") + MORVANE_EMAIL_ORACLE + "'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::vector<EmailView> views;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() != 7) break;
    EmailView v;
    v.defects = std::stoi(f[0]);
    v.longest_line = std::stoul(f[1]);
    v.subject = unhex(f[2]);
    v.from = unhex(f[3]);
    v.to = unhex(f[4]);
    v.cc = unhex(f[5]);
    if (auto parts = unhex(f[6]); parts && !parts->empty()) {
      std::istringstream names(*parts);
      for (std::string n; std::getline(names, n);) v.names.push_back(n == "None" ? std::nullopt : std::optional(n));
    }
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace morvane::testing
