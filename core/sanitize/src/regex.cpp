// Compiles PCRE2 patterns and runs searches with them. A search picks one of a pattern's two
// compilations by whether the subject is valid UTF-8, then copies the engine's offsets into the
// caller's Match. All searches share one match context holding the limits, while match data is
// made anew for each call. The width must be defined before pcre2.h, as it selects the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "text_util.hpp"

namespace morvane::sanitize::detail {
namespace {

struct MatchContext {
  pcre2_match_context* ctx;
  MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
    if (!ctx) std::abort();
    pcre2_set_match_limit(ctx, Regex::kMatchLimit);
    pcre2_set_depth_limit(ctx, Regex::kMatchLimit);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

// Built on first use, which C++ makes safe between threads; searches only read it.
const MatchContext& match_context() {
  static const MatchContext c;
  return c;
}

struct DataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

pcre2_code* compile(std::string_view pattern, std::uint32_t options) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // With PCRE2_DOLLAR_ENDONLY, a$ does not match in "a\n".
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | options, &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "regex does not compile at %zu: %s\n", static_cast<std::size_t>(off),
                 reinterpret_cast<const char*>(msg));
    std::abort();
  }
  return code;
}

}  // namespace

// With PCRE2_MATCH_INVALID_UTF the engine checks the subject from the start offset to its end
// on every search, whatever the match options say; walking many matches through a large
// subject that way costs the square of its length. Valid subjects go to a second compilation
// without that option, searched without the check.
Regex::Regex(std::string_view pattern)
    : code_(compile(pattern, PCRE2_MATCH_INVALID_UTF)), valid_code_(compile(pattern, 0)) {
  // Group 0 adds one to the count: (a)(b) gives 3.
  std::uint32_t n = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
  groups_ = n + 1;
}

Regex::~Regex() {
  pcre2_code_free(code_);
  pcre2_code_free(valid_code_);
}

bool Regex::is_valid(std::string_view s) { return is_valid_utf8(s); }

std::size_t Regex::group_number(const char* name) const {
  int n = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
  if (n < 0) std::abort();
  return static_cast<std::size_t>(n);
}

std::size_t Regex::next_char(std::string_view s, std::size_t pos) {
  // Skips continuation bytes, so in C3 A9 position 0 moves to 2. At the end of the subject it
  // returns size + 1, which ends the loop in for_each after an empty match.
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

Search Regex::find(std::string_view subject, std::size_t from, Match& out) const {
  return find(subject, from, out, is_valid(subject));
}

// A wrong true here is undefined behaviour in PCRE2, since the check is then skipped. On none or
// error, out keeps its former contents.
Search Regex::find(std::string_view subject, std::size_t from, Match& out, bool valid_utf8) const {
  pcre2_code* code = valid_utf8 ? valid_code_ : code_;
  std::unique_ptr<pcre2_match_data, DataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return Search::error;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       valid_utf8 ? PCRE2_NO_UTF_CHECK : 0, data.get(), match_context().ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return Search::none;
  if (rc < 0) return Search::error;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  out.groups.assign(groups_, Span{});
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  for (std::size_t i = 0; i < groups_ && i < pairs; ++i) {
    // A group that took no part stays unmatched, unlike one that matched empty text: (a)|b on "b"
    // leaves group 1 unmatched.
    if (ov[2 * i] == PCRE2_UNSET) continue;
    out.groups[i] = Span{ov[2 * i], ov[2 * i + 1], true};
  }
  return Search::found;
}

}  // namespace morvane::sanitize::detail
