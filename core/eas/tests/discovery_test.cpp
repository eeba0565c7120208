/*
 * Checks the steps that lead from a typed server address to a usable ActiveSync connection: the
 * list of endpoint URLs to try, the URL found in an Autodiscover reply, the choice of protocol
 * version and the settings used for probing. Each test feeds literal text or lists to one function
 * and compares the exact result, so order and spelling count. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "morvane/eas/client.hpp"
#include "morvane/eas/discovery.hpp"

namespace morvane::eas {
namespace {

using List = std::vector<std::string>;

// A typed path comes first, then the standard path at the root, then the one under SOGo, with
// duplicates removed. So "/owa" gives three candidates, while the standard path with a trailing
// slash gives two. A typed path that already ends in the ActiveSync name, in whatever case, is
// kept as typed. Missing schemes become https, the host is lower-cased or turned into punycode,
// and port 443, query, fragment, user info, quotes and stray blanks are removed; port 8080 stays.
TEST(EndpointCandidatesTest, FormsTheCandidatesInProbingOrder) {
  const struct {
    const char* address;
    List expected;
  } cases[] = {
      {"mail.example.com",
       {"https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"https://mail.example.com/Microsoft-Server-ActiveSync/",
       {"https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"https://mail.example.com/EAS/microsoft-SERVER-activesync",
       {"https://mail.example.com/EAS/microsoft-SERVER-activesync",
        "https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"https://mail.example.com/owa",
       {"https://mail.example.com/owa/Microsoft-Server-ActiveSync",
        "https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"http://mail.example.com:8080",
       {"http://mail.example.com:8080/Microsoft-Server-ActiveSync",
        "http://mail.example.com:8080/SOGo/Microsoft-Server-ActiveSync"}},
      {"https://Mail.Example.com:443/?x=1#f",
       {"https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"  <\"mail. example.com\">  ",
       {"https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"//user:secret@mail.example.com",
       {"https://mail.example.com/Microsoft-Server-ActiveSync",
        "https://mail.example.com/SOGo/Microsoft-Server-ActiveSync"}},
      {"bücher.example",
       {"https://xn--bcher-kva.example/Microsoft-Server-ActiveSync",
        "https://xn--bcher-kva.example/SOGo/Microsoft-Server-ActiveSync"}},
  };
  for (const auto& c : cases) {
    auto got = endpoint_candidates(c.address);
    // Stops before the result is dereferenced, since it holds an error if the address was refused.
    ASSERT_TRUE(got) << c.address << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.address;
  }
}

// Refused are a scheme other than http or https, text with nothing left once brackets and blanks
// are removed, a scheme without a host, and a malformed scheme.
TEST(EndpointCandidatesTest, RefusesWhatIsNoServerAddress) {
  for (const char* bad : {"ftp://mail.example.com", "<>", "   ", "https://", "a:b://x"}) {
    auto got = endpoint_candidates(bad);
    ASSERT_FALSE(got) << bad;
    // The message quotes the input without trailing blanks. For the input of three blanks
    // find_last_not_of returns npos, and npos + 1 wraps to 0, so the quotes are expected to be
    // empty.
    EXPECT_EQ(got.error().to_string(),
              "protocol: \u201C" + std::string(std::string_view(bad).substr(
                                       0, std::string_view(bad).find_last_not_of(' ') + 1)) +
                  "\u201D is not a server name or address")
        << bad;
  }
  // Leading blanks are trimmed from the quoted text as well, which the loop's expected value does
  // not cover.
  EXPECT_EQ(endpoint_candidates(" ftp://x ").error().to_string(),
            "protocol: \u201Cftp://x\u201D is not a server name or address");
}

TEST(AutodiscoverTest, TakesTheUrlOfTheFirstMobileSyncBlock) {
  // The first block has a URL but another type, so the search has to go on to the second, whose
  // URL is padded with blanks that must be trimmed.
  const std::string two_blocks =
      "<Action><Settings><Server><Type>MobileOther</Type><Url>https://a/x</Url></Server>"
      "<Server><Type>MobileSync</Type><Url> https://eas.example.com/Microsoft-Server-ActiveSync "
      "</Url></Server></Settings></Action>";
  EXPECT_EQ(parse_autodiscover_reply(two_blocks),
            "https://eas.example.com/Microsoft-Server-ActiveSync");
  // The first MobileSync block settles the result even without a URL. The search must stop at its
  // closing tag, or it would pick up "u" from the next block.
  EXPECT_EQ(parse_autodiscover_reply("<Server><Type>MobileSync</Type></Server>"
                                     "<Server><Type>MobileSync</Type><Url>u</Url></Server>"),
            std::nullopt);
  // A URL without a closing tag is not taken, so a reply cut off in the middle yields nothing.
  EXPECT_EQ(parse_autodiscover_reply("<Server>MobileSync<Url>tail"), std::nullopt);
  // Tag names are matched with their case, so "server" opens no block.
  EXPECT_EQ(parse_autodiscover_reply("<server>MobileSync<Url>u</Url></server>"), std::nullopt);
  // Neither a Type element nor the closing Server tag is required: the word inside the block is
  // enough, and an unclosed block runs to the end of the text.
  EXPECT_EQ(parse_autodiscover_reply("<Server>MobileSync <Url>u</Url>"), "u");
}

TEST(ProtocolVersionTest, ChoosesTheBestKnownVersion) {
  const struct {
    List advertised;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"2.5", "12.0", "12.1", "14.0", "14.1", "16.0", "16.1"}, "16.1"},
      {{"12.1", "14.0", "14.1", "16.0"}, "14.1"},
      {{"12.1", "14.0"}, "14.0"},
      {{"12.1"}, std::nullopt},
      {{" 14.1", "16.0"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_protocol_version(c.advertised), c.chosen);
}

TEST(DiscoveryConfigTest, ProbesWithTheDiscoveryIdentity) {
  // The user name is padded with blanks and a tab, which must be gone from the resulting settings.
  const EasConfig c = EasConfig::for_discovery("  ann@example.com\t", "pw", std::nullopt);
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.user, "ann@example.com");
  EXPECT_EQ(c.password, "pw");
  // Identity values are pinned as literals, so changing any of them in the code has to be a
  // deliberate change here too.
  EXPECT_EQ(c.device_id, "LeoykxfYvqyxnifs7");
  EXPECT_EQ(c.device_type, "Morvane");
  EXPECT_EQ(c.user_agent, "Morvane/0.1.2");
  // Left unset, like the empty URL above: while probing, neither the endpoint nor the version is
  // known yet.
  EXPECT_EQ(c.protocol_version, std::nullopt);
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(c.max_connections, 3u);
}

}  // namespace
}  // namespace morvane::eas
