#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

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

const MatchContext& match_context() {
  static const MatchContext c;
  return c;
}

struct DataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
  if (!code_) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "regex does not compile at %zu: %s\n", static_cast<std::size_t>(off),
                 reinterpret_cast<const char*>(msg));
    std::abort();
  }
  std::uint32_t n = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
  groups_ = n + 1;
}

Regex::~Regex() { pcre2_code_free(code_); }

std::size_t Regex::group_number(const char* name) const {
  int n = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
  if (n < 0) std::abort();
  return static_cast<std::size_t>(n);
}

std::size_t Regex::next_char(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

Search Regex::find(std::string_view subject, std::size_t from, Match& out) const {
  std::unique_ptr<pcre2_match_data, DataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  if (!data) return Search::error;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                       data.get(), match_context().ctx);
  if (rc == PCRE2_ERROR_NOMATCH) return Search::none;
  if (rc < 0) return Search::error;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  out.groups.assign(groups_, Span{});
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  for (std::size_t i = 0; i < groups_ && i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    out.groups[i] = Span{ov[2 * i], ov[2 * i + 1], true};
  }
  return Search::found;
}

}  // namespace morvane::sanitize::detail
