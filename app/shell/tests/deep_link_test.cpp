#include <gtest/gtest.h>

#include "morvane/shell/deep_link.hpp"

namespace morvane::shell {
namespace {

TEST(DeepLink, MailtoFilter) {
  struct Case {
    const char* url;
    bool mailto;
  };
  const Case cases[] = {
      {"mailto:a@b", true},    {"MaIlTo:A@b", true}, {"MAILTO:A@b", true}, {"mailto:", true},
      {"mailto", false},       {"mailt:", false},    {"", false},          {"https://x.org/", false},
      {" mailto:a@b", false},  {"mailtox:a@b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_mailto_url(c.url), c.mailto) << c.url;
}

TEST(DeepLink, PayloadsKeepTheTextAndTheOrder) {
  EXPECT_EQ(mailto_payloads({"MAILTO:A@b", "https://x.org/", "mailto:c@d?subject=%22hi%22"}),
            (std::vector<std::string>{R"({"url":"MAILTO:A@b"})", R"({"url":"mailto:c@d?subject=%22hi%22"})"}));
  EXPECT_EQ(mailto_payloads({"mailto:\"x\"@y"}), std::vector<std::string>{R"({"url":"mailto:\"x\"@y"})"});
}

TEST(DeepLink, OnlyALoneArgumentIsALink) {
  EXPECT_EQ(command_line_urls({"morvane", "mailto:a@b"}), std::vector<std::string>{"mailto:a@b"});
  EXPECT_TRUE(command_line_urls({"morvane"}).empty());
  EXPECT_TRUE(command_line_urls({"morvane", "mailto:a@b", "mailto:c@d"}).empty());
}

}  // namespace
}  // namespace morvane::shell
