// Semantic versions (SemVer 2.0.0): strict parsing and precedence. The build part is kept in the
// text but never makes one version newer than another. Pure; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::updates {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;             // without the "+"

  // "1.2.3-rc.1+abc": only [0-9A-Za-z-.] beyond the numbers, so the text is a safe file name.
  std::string text() const;
};

// None unless the whole text is a semantic version (no leading zeros, no empty identifiers).
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers, then the pre-release part (a release ranks above its pre-releases);
// the build part is ignored.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace morvane::updates
