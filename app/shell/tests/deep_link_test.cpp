/*
 * Checks which strings count as mailto links, how they become JSON payloads, how a link is taken
 * from the command line, and when links present at startup fall due.
 */
#include <gtest/gtest.h>

#include "morvane/shell/deep_link.hpp"

namespace morvane::shell {
namespace {

TEST(DeepLink, MailtoFilter) {
  struct Case {
    const char* url;
    bool mailto;
  };
  // The scheme matches in any letter case, but it must begin at the first character and end in a
  // colon; the address after it may be empty.
  const Case cases[] = {
      {"mailto:a@b", true},    {"MaIlTo:A@b", true}, {"MAILTO:A@b", true}, {"mailto:", true},
      {"mailto", false},       {"mailt:", false},    {"", false},          {"https://x.org/", false},
      {" mailto:a@b", false},  {"mailtox:a@b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_mailto_url(c.url), c.mailto) << c.url;
}

TEST(DeepLink, PayloadsKeepTheTextAndTheOrder) {
  // Other schemes are dropped, percent escapes stay undecoded, and a double quote is escaped for
  // JSON.
  EXPECT_EQ(mailto_payloads({"MAILTO:A@b", "https://x.org/", "mailto:c@d?subject=%22hi%22"}),
            (std::vector<std::string>{R"({"url":"MAILTO:A@b"})", R"({"url":"mailto:c@d?subject=%22hi%22"})"}));
  EXPECT_EQ(mailto_payloads({"mailto:\"x\"@y"}), std::vector<std::string>{R"({"url":"mailto:\"x\"@y"})"});
}

TEST(DeepLink, OnlyALoneArgumentIsALink) {
  EXPECT_EQ(command_line_urls({"morvane", "mailto:a@b"}), std::vector<std::string>{"mailto:a@b"});
  EXPECT_TRUE(command_line_urls({"morvane"}).empty());
  EXPECT_TRUE(command_line_urls({"morvane", "mailto:a@b", "mailto:c@d"}).empty());
  // The flag is not counted, so the link after it still stands alone.
  EXPECT_EQ(command_line_urls({"morvane", "--automation", "mailto:a@b"}), std::vector<std::string>{"mailto:a@b"});
  EXPECT_TRUE(command_line_urls({"morvane", "--automation"}).empty());
}

TEST(DeepLink, StartLinksWaitForTheDelayAndAListeningPage) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds since;
    bool listens;
    bool due;
  };
  // With a listener, links fall due at 1500 ms; without one they are held until 60,000 ms and are
  // then due regardless.
  const Case cases[] = {
      {milliseconds(0), true, false},          {milliseconds(1499), true, false},
      {milliseconds(1500), true, true},        {milliseconds(1500), false, false},
      {milliseconds(59'999), false, false},    {milliseconds(60'000), false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(start_links_due(c.since, c.listens), c.due) << c.since.count() << " " << c.listens;
}

}  // namespace
}  // namespace morvane::shell
