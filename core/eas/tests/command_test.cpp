// The command exchange, provisioning and the OPTIONS probe against scripted HTTPS servers on
// 127.0.0.1.
#include <gtest/gtest.h>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/tags.hpp"
#include "scripted_server.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

using testing::decoded;
using testing::EasLoopback;
using testing::Request;
using testing::Response;
using testing::ScriptedServer;
using testing::wbxml_answer;
namespace pv = tags::provision;
namespace st = tags::settings;
namespace f = tags::folder;

Element folder_sync_answer(const char* status) {
  return Element(f::FolderSync).with_text(f::Status, status).with_text(f::SyncKey, "1");
}

Element provision_answer(std::optional<std::string> key, const char* policy_status = "1") {
  Element policy = Element(pv::Policy)
                       .with_text(pv::PolicyType, "MS-EAS-Provisioning-WBXML")
                       .with_text(pv::Status, policy_status);
  if (key) policy.push(Element::leaf(pv::PolicyKey, *key));
  return Element(pv::Provision)
      .with_text(pv::Status, "1")
      .with(Element(pv::Policies).with(std::move(policy)));
}

Element expected_ack(std::string_view key) {
  return Element(pv::Provision)
      .with(Element(pv::Policies)
                .with(Element(pv::Policy)
                          .with_text(pv::PolicyType, "MS-EAS-Provisioning-WBXML")
                          .with_text(pv::PolicyKey, key)
                          .with_text(pv::Status, "1")));
}

std::string policy_header(const Request& r) {
  auto it = r.headers.find("x-ms-policykey");
  return it == r.headers.end() ? "-" : it->second;
}

std::string command_of(const Request& r) {
  const auto from = r.target.find("Cmd=") + 4;
  return r.target.substr(from, r.target.find('&', from) - from);
}

class CommandExchange : public EasLoopback {};

TEST_F(CommandExchange, RootStatus142ProvisionsOnceAndResendsTheSameBytes) {
  ScriptedServer server({wbxml_answer(folder_sync_answer("142")),
                         wbxml_answer(provision_answer(" 1307199584 ")),
                         wbxml_answer(provision_answer("3942919513")),
                         wbxml_answer(folder_sync_answer("1"))});
  auto c = client(server.url());
  Element request = Element(f::FolderSync).with(Element::leaf(f::SyncKey, "0"));
  auto answer = run(c->command_with_provisioning("FolderSync", request, {}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->child_text(f::SyncKey), "1");
  EXPECT_EQ(c->policy_key(), 3942919513u);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(command_of(reqs[0]), "FolderSync");
  EXPECT_EQ(command_of(reqs[1]), "Provision");
  EXPECT_EQ(command_of(reqs[2]), "Provision");
  EXPECT_EQ(command_of(reqs[3]), "FolderSync");
  EXPECT_EQ(reqs[3].body, reqs[0].body);
  EXPECT_EQ(reqs[0].body, testing::wire(request));
  // Absent, absent, temporary (trimmed), final.
  EXPECT_EQ(policy_header(reqs[0]), "-");
  EXPECT_EQ(policy_header(reqs[1]), "-");
  EXPECT_EQ(policy_header(reqs[2]), "1307199584");
  EXPECT_EQ(policy_header(reqs[3]), "3942919513");

  // The first request describes this device; the acknowledgement carries the key untrimmed.
  const Element first = decoded(reqs[1]);
  const Element* set = first.find_path({st::DeviceInformation, st::Set});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->child_text(st::Model), "Morvane");
  EXPECT_EQ(set->child_text(st::FriendlyName), "Morvane desktop");
  EXPECT_EQ(set->child_text(st::OS), "linux");
  EXPECT_EQ(set->child_text(st::UserAgent), "Morvane/0.1.2");
  EXPECT_EQ(first.find_path({pv::Policies, pv::Policy})->child_text(pv::PolicyType),
            "MS-EAS-Provisioning-WBXML");
  EXPECT_EQ(decoded(reqs[2]), expected_ack(" 1307199584 "));
}

TEST_F(CommandExchange, ProvisioningDemandsThatEndWithoutALoop) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<Response> script;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      // The resend meets the demand again: no second provisioning.
      {"resend 449", "Sync",
       {{449, {}, ""}, wbxml_answer(provision_answer("7")), wbxml_answer(provision_answer("8")),
        {449, {}, ""}},
       4},
      {"resend 142", "FolderSync",
       {wbxml_answer(folder_sync_answer("142")), wbxml_answer(provision_answer("7")),
        wbxml_answer(provision_answer("8")), wbxml_answer(folder_sync_answer("143"))},
       4},
      // Provision itself is never answered with a provisioning.
      {"provision 449", "Provision", {{449, {}, ""}}, 1},
      {"provision 142", "Provision", {wbxml_answer(Element(pv::Provision).with_text(pv::Status, "142"))}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto answer =
        run(client(server.url())->command_with_provisioning(c.command, Element(f::FolderSync), {}));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is<EasError::ProvisionRequired>()) << answer.error().to_string();
    EXPECT_EQ(server.requests().size(), c.requests);
  }

  // A lower-case "provision" is another command and is provisioned for.
  ScriptedServer lower({{449, {}, ""}, wbxml_answer(provision_answer(std::nullopt, "2")),
                        {200, {}, ""}});
  auto answer =
      run(client(lower.url())->command_with_provisioning("provision", Element(f::FolderSync), {}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_FALSE(*answer);
  EXPECT_EQ(lower.requests().size(), 3u);
}

TEST_F(CommandExchange, DocumentStatusIsReadOnTheRootsOwnPage) {
  namespace as = tags::airsync;
  struct Case {
    const char* name;
    Element answer;
    bool provision_required;
  };
  const std::vector<Case> cases = {
      {"sync collection 142 passes",
       Element(as::Sync).with(Element(as::Collections)
                                  .with(Element(as::Collection).with_text(as::Status, "142"))),
       false},
      {"page 22 uses 0x0E", Element(22, 0x05).with_text(22, 0x0E, "142"), true},
      {"page 2 uses 0x0E", Element(2, 0x05).with_text(2, 0x0E, "144"), true},
      {"page 22 other token", Element(22, 0x05).with_text(22, 0x0D, "142"), false},
      {"ping 0x07", Element(13, 0x05).with_text(13, 0x07, " 143"), true},
      {"item operations 0x0D", Element(20, 0x05).with_text(20, 0x0D, "142"), true},
      {"compose 0x12", Element(21, 0x05).with_text(21, 0x12, "142"), true},
      {"141 goes to the caller", folder_sync_answer("141"), false},
      {"145 goes to the caller", folder_sync_answer("145"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({wbxml_answer(c.answer)});
    auto answer = run(client(server.url())->command("Sync", {}, {}));
    if (c.provision_required) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is<EasError::ProvisionRequired>());
    } else {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(**answer, c.answer);
    }
  }
}

TEST_F(CommandExchange, EmptyAndUndecodableAnswers) {
  ScriptedServer server({{200, {}, ""}, {200, {}, std::string("\x03\x01\x6a\x00\x45", 5)}});
  auto c = client(server.url());
  auto empty = run(c->command("Sync", {}, {}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto broken = run(c->command("Sync", {}, {}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<EasError::Wbxml>());
  EXPECT_TRUE(broken.error().to_string().starts_with("WBXML: ")) << broken.error().to_string();
}

TEST_F(CommandExchange, ProvisionOutcomes) {
  struct Case {
    const char* name;
    std::string version;
    std::vector<Response> script;
    std::string error;  // empty for success
    std::uint64_t key;
    std::size_t requests;
  };
  // A failing Status (3) alongside: the wipe request is what is reported.
  const Element wipe = Element(pv::Provision)
                           .with_text(pv::Status, "3")
                           .with(Element(pv::RemoteWipe))
                           .with(Element(pv::Policies));
  const std::vector<Case> cases = {
      {"no policy for the device", "14.1",
       {wbxml_answer(provision_answer("99", "2"))}, "", 0, 1},
      {"remote wipe before status", "14.1", {wbxml_answer(wipe)},
       "the server asked this device to wipe itself; Morvane does not wipe, so the account is "
       "disabled",
       0, 1},
      {"command status", "14.1",
       {wbxml_answer(Element(pv::Provision).with_text(pv::Status, "3"))},
       "Provision failed with status 3", 0, 1},
      {"empty answer", "14.1", {{200, {}, ""}}, "protocol: empty Provision response", 0, 1},
      {"no policy", "14.1", {wbxml_answer(Element(pv::Provision).with_text(pv::Status, "1"))},
       "protocol: Provision response has no Policy", 0, 1},
      {"no key", "14.1", {wbxml_answer(provision_answer(std::nullopt))},
       "protocol: Provision response has no PolicyKey", 0, 1},
      {"empty ack keeps the temporary key", "14.1",
       {wbxml_answer(provision_answer("5")), {200, {}, ""}}, "protocol: empty Provision ack", 5,
       2},
      {"ack without key", "12.1",
       {wbxml_answer(provision_answer("5")),
        wbxml_answer(Element(pv::Provision).with_text(pv::Status, "1"))},
       "", 0, 2},
      {"non-numeric temporary key", "1",
       {wbxml_answer(provision_answer("abc")), wbxml_answer(provision_answer("x1"))}, "", 0, 2},
      {"ack status 144", "16.1",
       {wbxml_answer(provision_answer("5")),
        wbxml_answer(Element(pv::Provision).with_text(pv::Status, "144"))},
       "the server requires provisioning", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto cl = client(server.url());
    cl->set_protocol_version(c.version);
    cl->set_policy_key(77);
    auto result = run(cl->provision());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    EXPECT_EQ(cl->policy_key(), c.key);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(policy_header(reqs[0]), "-");
    const bool described = decoded(reqs[0]).child(st::DeviceInformation) != nullptr;
    EXPECT_EQ(described, c.version != "12.1");
    if (reqs.size() > 1) {
      // A temporary key that does not parse goes out without the header.
      EXPECT_EQ(policy_header(reqs[1]), std::string(c.name) == "non-numeric temporary key" ? "-" : "5");
    }
  }
}

Response options_answer(std::vector<std::pair<std::string, std::string>> headers) {
  return {200, std::move(headers), ""};
}

TEST_F(CommandExchange, OptionsReadsTheAdvertisedHeaders) {
  struct Case {
    const char* name;
    Response answer;
    std::vector<std::string> versions;
    std::vector<std::string> commands;
    std::optional<std::string> server_version;
    std::string error;
  };
  const std::string not_eas =
      "protocol: server did not advertise MS-ASProtocolVersions: not an ActiveSync endpoint";
  const std::vector<Case> cases = {
      {"seven versions",
       options_answer({{"MS-ASProtocolVersions", "2.5,12.0,12.1,14.0,14.1,16.0,16.1"},
                       {"MS-ASProtocolCommands", "Sync, FolderSync ,,Ping"},
                       {"MS-Server-ActiveSync", "14.3 "}}),
       {"2.5", "12.0", "12.1", "14.0", "14.1", "16.0", "16.1"},
       {"Sync", "FolderSync", "Ping"},
       "14.3",
       ""},
      {"no commands", options_answer({{"MS-ASProtocolVersions", "14.1"}}), {"14.1"}, {}, {}, ""},
      {"blanks and commas", options_answer({{"MS-ASProtocolVersions", " , ,"}}), {}, {}, {},
       not_eas},
      {"non-ASCII", options_answer({{"MS-ASProtocolVersions", "14.1,\xC3\xA9"}}), {}, {}, {},
       not_eas},
      {"unauthorized", {401, {}, ""}, {}, {}, {}, "the server rejected the user name or password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    auto info = run(client(server.url())->options());
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(info) << info.error().to_string();
      EXPECT_EQ(info->versions, c.versions);
      EXPECT_EQ(info->commands, c.commands);
      EXPECT_EQ(info->server_version, c.server_version);
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "OPTIONS");
    EXPECT_EQ(reqs[0].target, "/Microsoft-Server-ActiveSync");
    EXPECT_EQ(reqs[0].headers.at("authorization"), "Basic YW5uQGV4YW1wbGUuY29tOnMzY3JldA==");
  }
}

TEST_F(CommandExchange, ProbeTriesCandidatesInOrder) {
  const Response eas = options_answer({{"MS-ASProtocolVersions", "14.0,14.1"}});
  ScriptedServer missing({{404, {}, ""}});
  ScriptedServer good({eas});
  const EasConfig tmpl = config("");
  auto found = run(probe_endpoint({"not a url", missing.url(), good.url()}, tmpl));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->first, good.url());
  EXPECT_EQ(found->second.versions, (std::vector<std::string>{"14.0", "14.1"}));
  EXPECT_EQ(missing.requests().size(), 1u);

  // A refused connection, then 401: the credentials are wrong everywhere.
  std::string refused;
  {
    ScriptedServer gone({});
    refused = gone.url();
  }
  ScriptedServer denied({{401, {}, ""}});
  ScriptedServer unused({eas});
  auto unauthorized = run(probe_endpoint({refused, denied.url(), unused.url()}, tmpl));
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().is<EasError::Unauthorized>());
  EXPECT_EQ(unused.requests().size(), 0u);

  // Every candidate failing gives the first failure.
  ScriptedServer a({{404, {}, ""}});
  ScriptedServer b({{500, {}, ""}});
  auto failed = run(probe_endpoint({a.url(), b.url()}, tmpl));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "HTTP 404");

  auto none = run(probe_endpoint({}, tmpl));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "protocol: no candidate");

  // Credentials that cannot be sent stop the probe before anything is sent.
  EasConfig bad = tmpl;
  bad.password = "a\nb";
  ScriptedServer never({eas});
  auto refused_client = run(probe_endpoint({never.url()}, bad));
  ASSERT_FALSE(refused_client);
  EXPECT_EQ(refused_client.error().to_string(), "protocol: credentials contain invalid characters");
  EXPECT_EQ(never.requests().size(), 0u);
}

}  // namespace
}  // namespace morvane::eas
