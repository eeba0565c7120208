// IMAP wire text into logical response lines, as the connection assembles them: each line
// ends at LF; a line ending in "{n}" (or "{n+}") continues after n bytes of literal, and the
// announcement is replaced by one 0x00 byte. A short last literal takes what is left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/imap/response.hpp"

namespace morvane::fuzz {

inline bool literal_size(std::string_view line, std::size_t& n, std::size_t& announcement) {
  if (!line.ends_with('}')) return false;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return false;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 9) return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  announcement = line.size() - open;
  return true;
}

inline std::vector<imap::ResponseLine> response_lines(std::string_view wire) {
  std::vector<imap::ResponseLine> out;
  imap::ResponseLine current;
  while (!wire.empty()) {
    const std::size_t lf = wire.find('\n');
    std::string_view raw = wire.substr(0, lf);
    wire = lf == std::string_view::npos ? std::string_view{} : wire.substr(lf + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::size_t n = 0, announcement = 0;
    if (literal_size(raw, n, announcement)) {
      current.line.append(raw.substr(0, raw.size() - announcement));
      current.line.push_back('\0');
      n = std::min(n, wire.size());
      current.literals.emplace_back(wire.substr(0, n));
      wire.remove_prefix(n);
      continue;
    }
    current.line.append(raw);
    if (current.line.starts_with("* ")) current.line.erase(0, 2);
    out.push_back(std::move(current));
    current = {};
  }
  if (!current.line.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace morvane::fuzz
