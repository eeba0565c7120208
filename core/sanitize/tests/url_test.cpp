/*
 * Checks which addresses sanitize_url lets through, in what form, and whether a refusal counts as
 * blocked remote content. Each table row runs against a fresh UrlContext whose resolver knows a
 * few fixed content ids, some of them leading to addresses that must be refused even though the
 * resolver returned them. Plain tests then cover a context with no resolver and the two helpers,
 * split_scheme and is_valid_cid_token, on their own.
 */
#include "morvane/sanitize/url.hpp"

#include <gtest/gtest.h>

#include <map>

namespace morvane::sanitize {
namespace {

// One call to sanitize_url: the input, whether remote content is allowed, the address expected
// back (nullopt for a refusal) and the value blocked_remote must hold afterwards.
struct UrlCase {
  const char* name;
  std::string input;
  bool allow_remote;
  std::optional<std::string> expected;
  unsigned blocked;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlCheck : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlCheck, DecidesAsExpected) {
  const UrlCase& c = GetParam();
  UrlContext ctx;
  ctx.allow_remote = c.allow_remote;
  // Stands in for the lookup of message parts. Only "logo@x" leads to an address that is accepted;
  // the other entries return remote, loopback, asset or scheme-less text, so their rows show that
  // a resolver's answer is checked as well.
  ctx.resolve_cid = [](std::string_view id) -> std::optional<std::string> {
    // The transparent comparator std::less<> lets find take the string_view directly, without
    // building a std::string for each lookup.
    static const std::map<std::string, std::string, std::less<>> parts = {
        {"logo@x", "morvane://localhost/blob/1"}, {"remote", "https://evil.example/x.png"},
        {"asset", "http://asset.localhost/a.png"}, {"loopback", "http://morvane.localhost/blob/1"},
        {"assetscheme", "asset://localhost/a.png"}, {"bare", "no-scheme"}};
    auto it = parts.find(id);
    if (it == parts.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(sanitize_url(ctx, c.input), c.expected) << c.name;
  // Read after the call above, which does the counting. The context belongs to this case alone, so
  // the count covers this one address.
  EXPECT_EQ(ctx.blocked_remote.load(), c.blocked) << c.name;
}

// Builds a data URL of exactly total characters, prefix included. The prefix takes 22, so a total
// of 100 gives 78 letters; a total below 22 would wrap the unsigned subtraction.
std::string data_url(std::size_t total) {
  std::string head = "data:image/png;base64,";
  return head + std::string(total - head.size(), 'A');
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlCheck,
    ::testing::Values(
        UrlCase{"remote allowed is normalised", "  https://Example.COM/a b\n", true,
                "https://example.com/a%20b", 0},
        UrlCase{"remote blocked counts", "  https://Example.COM/a b\n", false, std::nullopt, 1},
        UrlCase{"default port and empty path", "HTTP://Host:80", true, "http://host/", 0},
        UrlCase{"dot segments", "https://h/a/../b?q=1#f", true, "https://h/b?q=1#f", 0},
        UrlCase{"javascript", "javascript:alert(1)", true, std::nullopt, 0},
        UrlCase{"javascript upper", "JaVaScRiPt:alert(1)", true, std::nullopt, 0},
        UrlCase{"tab inside scheme", "java\tscript:alert(1)", true, std::nullopt, 0},
        UrlCase{"newline inside scheme", "jav\nascript:alert(1)", true, std::nullopt, 0},
        UrlCase{"vbscript", "vbscript:msgbox", true, std::nullopt, 0},
        UrlCase{"user name", "http://user@host/", true, std::nullopt, 0},
        UrlCase{"empty user with password", "http://:pw@host/", true, std::nullopt, 0},
        UrlCase{"user name not counted when blocked", "http://user@host/", false, std::nullopt, 0},
        UrlCase{"backslash", "http://host\\evil/", true, std::nullopt, 0},
        UrlCase{"backslash as slash", "https:\\\\host/", true, std::nullopt, 0},
        UrlCase{"missing slashes", "https:host/x", true, std::nullopt, 0},
        UrlCase{"no host", "http:///x", true, std::nullopt, 0},
        UrlCase{"mailto", "mailto:a@b", true, std::nullopt, 0},
        UrlCase{"tel", "tel:123", true, std::nullopt, 0},
        UrlCase{"file", "file:///etc/passwd", true, std::nullopt, 0},
        UrlCase{"direct blob", "blob:https://x/1", true, std::nullopt, 0},
        UrlCase{"direct morvane", "morvane://localhost/blob/1", true, std::nullopt, 0},
        UrlCase{"data png upper", "data:IMAGE/PNG;base64,iVBO", false, "data:IMAGE/PNG;base64,iVBO", 0},
        UrlCase{"data svg", "data:image/svg+xml;base64,PHN2Zz4=", true, std::nullopt, 0},
        UrlCase{"data without base64", "data:image/png,abc", true, std::nullopt, 0},
        UrlCase{"data html", "data:text/html;base64,PHNjcmlwdD4=", true, std::nullopt, 0},
        UrlCase{"data at limit", data_url(MAX_DATA_URL_LEN), false, data_url(MAX_DATA_URL_LEN), 0},
        UrlCase{"data over limit", data_url(MAX_DATA_URL_LEN + 1), false, std::nullopt, 0},
        UrlCase{"cid with brackets", "cid:<logo@x>", false, "morvane://localhost/blob/1", 0},
        UrlCase{"cid plain", "cid:logo@x", false, "morvane://localhost/blob/1", 0},
        UrlCase{"cid open bracket only", "cid:<logo@x", false, std::nullopt, 0},
        UrlCase{"cid lone bracket", "cid:<", false, std::nullopt, 0},
        UrlCase{"cid empty", "cid:", false, std::nullopt, 0},
        UrlCase{"cid too long", "cid:" + std::string(257, 'a'), false, std::nullopt, 0},
        UrlCase{"cid dot dot", "cid:a..b", false, std::nullopt, 0},
        UrlCase{"cid unknown", "cid:nothing", false, std::nullopt, 0},
        UrlCase{"cid resolving remote", "cid:remote", true, std::nullopt, 0},
        UrlCase{"cid resolving asset host", "cid:asset", false, std::nullopt, 0},
        UrlCase{"cid resolving loopback host", "cid:loopback", false, std::nullopt, 0},
        UrlCase{"cid resolving asset scheme", "cid:assetscheme", false, std::nullopt, 0},
        UrlCase{"direct loopback host blocked", "http://morvane.localhost/blob/1", false, std::nullopt, 1},
        UrlCase{"cid resolving without scheme", "cid:bare", false, std::nullopt, 0},
        UrlCase{"empty", "", true, std::nullopt, 0},
        UrlCase{"blanks", "  \t ", true, std::nullopt, 0},
        UrlCase{"fragment", "#top", true, std::nullopt, 0},
        UrlCase{"relative", "images/a.png", true, std::nullopt, 0},
        UrlCase{"protocol relative", "//evil.example/a.png", true, std::nullopt, 0},
        UrlCase{"nel", "https://h/\xC2\x85x", true, std::nullopt, 0},
        UrlCase{"c0 control", "https://h/\x01x", true, std::nullopt, 0},
        UrlCase{"nbsp kept", "https://h/a\xC2\xA0" "b", true, "https://h/a%C2%A0b", 0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "c0 control" becomes
      // "c0_control". Names must still differ after this replacement, because googletest rejects
      // duplicates.
      std::string n = info.param.name;
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // hold.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The id is one the table accepts, so the refusal here comes from the missing resolver alone.
// Plain tests may share the name UrlCheck because the parameterised ones are registered as
// Table/UrlCheck.
TEST(UrlCheck, CidWithoutResolverIsRefused) {
  UrlContext ctx;
  EXPECT_EQ(sanitize_url(ctx, "cid:logo@x"), std::nullopt);
}

// The scheme is the text before the colon, returned in lower case. It must start with a letter and
// may go on with digits, "+", "-" and "."; an empty scheme, a space in it or a missing colon gives
// nullopt.
TEST(UrlCheck, SplitScheme) {
  EXPECT_EQ(split_scheme("HTTP://x"), "http");
  EXPECT_EQ(split_scheme("a+b-c.d:x"), "a+b-c.d");
  EXPECT_EQ(split_scheme("1a:x"), std::nullopt);
  EXPECT_EQ(split_scheme(":x"), std::nullopt);
  EXPECT_EQ(split_scheme("a b:x"), std::nullopt);
  EXPECT_EQ(split_scheme("noscheme"), std::nullopt);
}

// A token holds 1 to 256 characters, and the pair of 256 and 257 pins the upper bound. Angle
// brackets around an id are taken off by sanitize_url before the resolver sees it, as the "cid
// with brackets" row shows.
TEST(UrlCheck, CidToken) {
  EXPECT_TRUE(is_valid_cid_token("a!$%*+-.=@_~Z9"));
  EXPECT_TRUE(is_valid_cid_token(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_cid_token(std::string(257, 'a')));
  EXPECT_FALSE(is_valid_cid_token(""));
  EXPECT_FALSE(is_valid_cid_token("a b"));
  EXPECT_FALSE(is_valid_cid_token("a/b"));
}

}  // namespace
}  // namespace morvane::sanitize
