// A compiled PCRE2 pattern with a backtracking step limit, shared read-only between threads
// once built. Matching never throws; a search that hits the limit reports an engine error.
// Subjects that are not valid UTF-8 match too: their malformed bytes match nothing.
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
  // The same, for a subject already known to be valid UTF-8 or not.
  Search find(std::string_view subject, std::size_t from, Match& out, bool valid_utf8) const;
  // Number of a named group, for groups written (?P<name>...).
  std::size_t group_number(const char* name) const;

  // Walks every match left to right; fn(match) is called for each. Returns false when the
  // engine gave up on a search (the walk stops there).
  template <class Fn>
  bool for_each(std::string_view subject, Fn&& fn) const {
    std::size_t pos = 0;
    Match m;
    // Checked once here: the engine would check the rest of the subject on every search.
    const bool valid = is_valid(subject);
    while (pos <= subject.size()) {
      Search s = find(subject, pos, m, valid);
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
  static bool is_valid(std::string_view s);
  pcre2_real_code_8* code_ = nullptr;  // matches in any bytes
  pcre2_real_code_8* valid_code_ = nullptr;  // the same pattern, for valid UTF-8 without a check
  std::size_t groups_ = 0;
};

}  // namespace morvane::sanitize::detail
