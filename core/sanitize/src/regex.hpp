// A compiled PCRE2 pattern with a backtracking step limit, shared read-only between threads
// once built. Matching never throws; a search that hits the limit reports an engine error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace morvane::sanitize::detail {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool matched = false;
  std::string_view of(std::string_view subject) const {
    return matched ? subject.substr(begin, end - begin) : std::string_view{};
  }
};

struct Match {
  std::vector<Span> groups;  // group 0 is the whole match
  std::string_view group(std::string_view subject, std::size_t i) const {
    return i < groups.size() ? groups[i].of(subject) : std::string_view{};
  }
  bool has(std::size_t i) const { return i < groups.size() && groups[i].matched; }
};

enum class Search { found, none, error };

class Regex {
 public:
  // Stops the process when the pattern does not compile: patterns are constants of the code.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `from`.
  Search find(std::string_view subject, std::size_t from, Match& out) const;
  // Number of a named group, for groups written (?P<name>...).
  std::size_t group_number(const char* name) const;

  // Walks every match left to right; fn(match) is called for each. Returns false when the
  // engine gave up on a search (the walk stops there).
  template <class Fn>
  bool for_each(std::string_view subject, Fn&& fn) const {
    std::size_t pos = 0;
    Match m;
    while (pos <= subject.size()) {
      Search s = find(subject, pos, m);
      if (s == Search::none) return true;
      if (s == Search::error) return false;
      fn(m);
      const Span& g = m.groups[0];
      pos = g.end > g.begin ? g.end : next_char(subject, g.end);
    }
    return true;
  }

  static constexpr unsigned long kMatchLimit = 1'000'000;

 private:
  static std::size_t next_char(std::string_view s, std::size_t pos);
  pcre2_real_code_8* code_ = nullptr;
  std::size_t groups_ = 0;
};

}  // namespace morvane::sanitize::detail
