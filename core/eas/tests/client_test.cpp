#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "morvane/eas/client.hpp"

namespace morvane::eas {
namespace {

EasConfig config(std::string url = "https://mail.example.com/Microsoft-Server-ActiveSync") {
  EasConfig c;
  c.url = std::move(url);
  c.user = "ann smith@example.com";
  c.password = "p:ss";
  c.device_id = "MORVANE0123456789ABCDEF0123";
  c.device_type = "Morvane";
  c.user_agent = "Morvane/0.1.2";
  return c;
}

std::string names(const std::vector<HttpHeader>& headers) {
  std::string out;
  for (const auto& h : headers) out += h.name + "=" + (h.sensitive ? "*" : h.value) + ";";
  return out;
}

class EasClientFrame : public ::testing::Test {
 protected:
  std::shared_ptr<EasClient> make(EasConfig c) {
    auto client = EasClient::create(io_.get_executor(), std::move(c));
    EXPECT_TRUE(client) << client.error().to_string();
    return client ? *client : nullptr;
  }
  boost::asio::io_context io_;
};

TEST(PercentEncodeTest, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode("ann@example.com"), "ann%40example.com");
  EXPECT_EQ(percent_encode("a b-c.d_e~f"), "a%20b-c.d_e~f");
  EXPECT_EQ(percent_encode("é/&=+"), "%C3%A9%2F%26%3D%2B");
  EXPECT_EQ(percent_encode("MORVANE0123ABCDEF"), "MORVANE0123ABCDEF");
}

TEST_F(EasClientFrame, CommandUrlEncodesTheIdentityButNotTheCommand) {
  auto client = make(config());
  EXPECT_EQ(client->command_url("FolderSync"),
            "https://mail.example.com/Microsoft-Server-ActiveSync?Cmd=FolderSync"
            "&User=ann%20smith%40example.com&DeviceId=MORVANE0123456789ABCDEF0123"
            "&DeviceType=Morvane");
}

TEST_F(EasClientFrame, HeadersFollowVersionPolicyKeyAndMultipart) {
  auto client = make(config());
  ASSERT_TRUE(client);
  const auto headers = client->request_headers({});
  ASSERT_EQ(headers.size(), 3u);
  // "Basic " and base64 of "ann smith@example.com:p:ss".
  EXPECT_EQ(headers[0].value, "Basic YW5uIHNtaXRoQGV4YW1wbGUuY29tOnA6c3M=");
  EXPECT_TRUE(headers[0].sensitive);
  EXPECT_EQ(names(headers),
            "Authorization=*;MS-ASProtocolVersion=14.1;"
            "Content-Type=application/vnd.ms-sync.wbxml;");

  client->set_policy_key(1307199584);
  client->set_protocol_version("16.1");
  RequestOptions multipart;
  multipart.accept_multipart = true;
  EXPECT_EQ(names(client->request_headers(multipart)),
            "Authorization=*;MS-ASProtocolVersion=16.1;"
            "Content-Type=application/vnd.ms-sync.wbxml;X-MS-PolicyKey=1307199584;"
            "MS-ASAcceptMultiPart=T;");

  client->set_protocol_version("16.1\r\nX: y");
  EXPECT_EQ(client->request_headers({})[1].value, "14.1");
}

TEST_F(EasClientFrame, StartsAtTheConfiguredVersionOr141) {
  EasConfig c = config();
  c.protocol_version = "";
  EXPECT_EQ(make(c)->protocol_version(), "14.1");
  c.protocol_version = "14.0";
  EXPECT_EQ(make(c)->protocol_version(), "14.0");
  c.max_connections = 0;  // taken as a pool of one
  EXPECT_EQ(make(c)->policy_key(), 0u);
}

TEST_F(EasClientFrame, RefusesUnsafeConfigurations) {
  const struct {
    EasConfig config;
    std::string error;
  } cases[] = {
      {[] { auto c = config(); c.password = "a\nb"; return c; }(),
       "protocol: credentials contain invalid characters"},
      {[] { auto c = config(); c.user = "ann\x7F"; return c; }(),
       "protocol: credentials contain invalid characters"},
      {config("http://mail.example.com/Microsoft-Server-ActiveSync"),
       "protocol: the server address must use https; plain http is allowed only for this "
       "computer"},
      {config("not a url"), "protocol: the server address is not a valid URL"},
      {[] { auto c = config(); c.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; return c; }(),
       ""},
      {[] { auto c = config(); c.extra_ca_pem = "nothing here"; return c; }(),
       "protocol: bad CA PEM: no certificate found"},
  };
  for (const auto& c : cases) {
    auto client = EasClient::create(io_.get_executor(), c.config);
    ASSERT_FALSE(client);
    if (!c.error.empty()) {
      EXPECT_EQ(client.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(client.error().to_string().starts_with("protocol: bad CA PEM: "))
          << client.error().to_string();
    }
    // Nothing of the password may leak into the error.
    EXPECT_EQ(client.error().to_string().find("p:ss"), std::string::npos);
  }
  for (const char* loopback : {"http://127.0.0.1:8080/eas", "http://localhost/x",
                               "http://[::1]:1/x", "http://127.5.0.1/x"}) {
    EXPECT_TRUE(EasClient::create(io_.get_executor(), config(loopback))) << loopback;
  }
}

TEST(ClassifyStatusTest, MapsStatusesAndRetryAfter) {
  const auto busy = [](std::optional<long> s) {
    return EasError::busy(s ? std::optional(std::chrono::seconds(*s)) : std::nullopt);
  };
  const struct {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::optional<EasError> expected;
  } cases[] = {
      {200, {}, std::nullopt},
      {204, {}, std::nullopt},
      {401, {}, EasError::Unauthorized{}},
      {403, {}, EasError::Forbidden{}},
      {449, {}, EasError::ProvisionRequired{}},
      {302, {}, EasError::http(302)},
      {500, {}, EasError::http(500)},
      {101, {}, EasError::http(101)},
      {503, "30", busy(30)},
      {429, " 120 ", busy(120)},
      {503, "+5", busy(5)},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", busy({})},
      {429, "-5", busy({})},
      {503, "1.5", busy({})},
      {503, "+", busy({})},
      {503, "", busy({})},
      {503, {}, busy({})},
      {503, "1\x80", busy({})},
      {503, "18446744073709551616", busy({})},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    if (c.retry_after) {
      r.headers.emplace_back("retry-after", *c.retry_after);
      r.headers.emplace_back("Retry-After", "99");  // only the first one counts
    }
    const auto got = classify_status(r);
    if (!c.expected) {
      EXPECT_TRUE(got) << c.status;
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().index(), c.expected->index()) << c.status;
    EXPECT_EQ(got.error().to_string(), c.expected->to_string()) << c.status;
    if (const auto* b = c.expected->get<EasError::Busy>()) {
      EXPECT_EQ(got.error().get<EasError::Busy>()->retry_after, b->retry_after)
          << c.retry_after.value_or("(none)");
    }
  }
}

}  // namespace
}  // namespace morvane::eas
