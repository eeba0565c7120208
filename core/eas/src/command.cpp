// The command exchange, provisioning and the OPTIONS probe of EasClient.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/eas/tags.hpp"
#include "text.hpp"
#include "url.hpp"

namespace morvane::eas {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPolicyType = "MS-EAS-Provisioning-WBXML";

// These statuses arrive inside the document, but are reported with the same error that
// classify_status gives for HTTP 449, so one test catches both.
bool is_provision_status(std::uint32_t s) { return s == 142 || s == 143 || s == 144; }

// Fails for a Status that is present and not 1.
EasResult<void> check_status(std::optional<std::uint32_t> status, std::string_view command) {
  if (!status || *status == 1) return {};
  if (is_provision_status(*status)) return eas_fail(EasError::ProvisionRequired{});
  return eas_fail(EasError::status(command, *status));
}

bool visible_or_tab(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// A missing header and one with unreadable bytes both give an empty list. options() treats that as
// a failure for versions but accepts it for commands.
std::vector<std::string> advertised(const HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !visible_or_tab(*v)) return {};
  return split_header_values(*v);
}

// What EasClient::create accepts as an endpoint: https, or http to this computer.
bool endpoint_usable(std::string_view url) {
  // Must stay in step with the address checks in EasClient::create: probe_endpoint uses it to tell
  // a bad address from a failure that would hit every candidate.
  auto u = detail::parse_url(url);
  return u && (u->scheme == "https" || (u->scheme == "http" && detail::is_loopback_host(u->host)));
}

}  // namespace

std::uint8_t status_token_for_page(std::uint8_t page) {
  static constexpr std::uint8_t kTable[17] = {0x0B, 0x0E, 0x0C, 0x0B, 0x0E, 0x0E, 0x0E, 0x0E, 0x07,
                                              0x0B, 0x0C, 0x0E, 0x0E, 0x06, 0x0E, 0x0D, 0x12};
  // The table starts at page 5, so page 14 reads entry 9. Its 17 entries end at page 21, and the
  // range test keeps other pages from reading outside it.
  if (page >= 5 && page <= 21) return kTable[page - 5];
  return 0x0E;
}

// Splits at commas, trims each piece and drops empty ones, so "14.0, 14.1,,16.1" gives three
// entries. Order and duplicates are kept.
std::vector<std::string> split_header_values(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece = detail::trim_unicode_space(
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                            : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Sends one command and decodes the answer. An empty optional means that the server answered
// successfully without a document, so callers must test both the result and the optional inside
// it.
asio::awaitable<EasResult<std::optional<Element>>> EasClient::command(std::string command,
                                                                      Bytes body,
                                                                      RequestOptions options) {
  auto response = co_await post(std::move(command), std::move(body), options);
  if (!response) co_return eas_fail(std::move(response.error()));
  // Tested before decoding, because an answer without content is a success here and not a
  // malformed document.
  if (response->body_empty()) co_return std::optional<Element>{};
  auto bytes = response->body_bytes();
  if (!bytes) co_return eas_fail(EasError::Io{std::move(bytes.error())});
  auto root = wbxml::decode(bytes->bytes);
  if (!root) co_return eas_fail(EasError::Wbxml{std::move(root.error())});
  // The token for Status differs between code pages, so the root's own page selects it. Only the
  // provisioning statuses become errors here; other failures stay in the document for the caller
  // to judge.
  const auto status = root->child_u32(root->page, status_token_for_page(root->page));
  if (status && is_provision_status(*status)) co_return eas_fail(EasError::ProvisionRequired{});
  co_return std::optional<Element>(std::move(*root));
}

asio::awaitable<EasResult<std::optional<Element>>> EasClient::command_with_provisioning(
    std::string command, Element document, RequestOptions options) {
  auto encoded = document.to_wbxml();
  if (!encoded) co_return eas_fail(EasError::Wbxml{std::move(encoded.error())});
  // Encoded once and kept, so the retry sends the same bytes; each call below receives a copy.
  const Bytes bytes = std::move(*encoded);
  // `command` is copied here, not moved, since the comparison and the retry below still need it.
  auto first = co_await this->command(command, bytes, options);
  // Only a demand for provisioning leads to a retry. "Provision" itself is excluded, as
  // provisioning in answer to its own failure could go round in circles.
  if (first || !first.error().is<EasError::ProvisionRequired>() || command == "Provision") {
    co_return first;
  }
  if (auto p = co_await provision(); !p) co_return eas_fail(std::move(p.error()));
  // Retried once. If the server demands provisioning again, that error goes to the caller instead
  // of starting a loop.
  co_return co_await this->command(std::move(command), bytes, options);
}

EasResult<std::optional<std::string>> read_provision_answer(const Element& answer) {
  namespace pv = tags::provision;
  // Looked at before any status, so a wipe request is reported even if the rest of the answer is
  // incomplete or signals an error.
  if (answer.child(pv::RemoteWipe)) return eas_fail(EasError::RemoteWipe{});
  if (auto s = check_status(answer.child_u32(pv::Status), "Provision"); !s) return eas_fail(std::move(s.error()));
  auto policy = require_policy(answer.find_path({pv::Policies, pv::Policy}));
  if (!policy) return eas_fail(std::move(policy.error()));
  // Status 2: the server has no policy for this device; nothing to acknowledge.
  if ((*policy)->child_u32(pv::Status) == 2u) return std::optional<std::string>{};
  // This key is only good for the acknowledgement; the lasting one comes from read_provision_ack.
  auto temporary = require_policy_key((*policy)->child_text(pv::PolicyKey));
  if (!temporary) return eas_fail(std::move(temporary.error()));
  return std::optional<std::string>{std::move(*temporary)};
}

EasResult<std::uint64_t> read_provision_ack(const Element& answer) {
  namespace pv = tags::provision;
  if (auto s = check_status(answer.child_u32(pv::Status), "Provision"); !s) return eas_fail(std::move(s.error()));
  std::optional<std::string> key;
  if (const Element* p = answer.find_path({pv::Policies, pv::Policy})) key = p->child_text(pv::PolicyKey);
  // A missing or unreadable key becomes 0, which request_headers takes as "send no key", so an
  // acknowledgement without a key is not an error.
  return parse_policy_key(key).value_or(0);
}

// Runs the two-step exchange: ask for the policy and receive a temporary key, then acknowledge
// with that key and store the final one. It calls command() directly, not
// command_with_provisioning, so it cannot trigger itself.
asio::awaitable<EasResult<void>> EasClient::provision() {
  namespace pv = tags::provision;
  namespace st = tags::settings;
  // An old key must not go out with the first request. It is also not restored on failure, so
  // after an early error the client holds no key.
  set_policy_key(0);

  Element request(pv::Provision);
  const std::string version = protocol_version();
  // Device information is sent unless the version starts with "12", as "12.1" does. The length
  // test comes first for versions shorter than two characters.
  if (!(version.size() >= 2 && version.compare(0, 2, "12") == 0)) {
    Element set = Element(st::Set)
                      .with_text(st::Model, "Morvane")
                      .with_text(st::FriendlyName, "Morvane desktop")
                      .with_text(st::OS, "linux")
                      .with_text(st::UserAgent, config_.user_agent);
    request.push(Element(st::DeviceInformation).with(std::move(set)));
  }
  request.push(Element(pv::Policies)
                   .with(Element(pv::Policy).with_text(pv::PolicyType, kPolicyType)));

  auto request_bytes = request.to_wbxml();
  if (!request_bytes) co_return eas_fail(EasError::Wbxml{std::move(request_bytes.error())});
  // Arguments of a coroutine called inside co_await are named locals: GCC 12 destroys a braced
  // aggregate argument there twice.
  RequestOptions first_options;
  auto first = co_await command("Provision", std::move(*request_bytes), std::move(first_options));
  if (!first) co_return eas_fail(std::move(first.error()));
  if (!*first) co_return eas_fail(EasError::protocol("empty Provision response"));
  auto read = read_provision_answer(**first);
  if (!read) co_return eas_fail(std::move(read.error()));
  // The server has no policy for this device, so provisioning succeeds with the key still 0 and no
  // acknowledgement is sent.
  if (!*read) co_return EasResult<void>{};
  // Refers into `read`, which lives in the coroutine frame and so outlasts the co_await below.
  const std::string& temporary = **read;

  Element ack = Element(pv::Provision)
                    .with(Element(pv::Policies)
                              .with(Element(pv::Policy)
                                        .with_text(pv::PolicyType, kPolicyType)
                                        .with_text(pv::PolicyKey, temporary)
                                        .with_text(pv::Status, "1")));
  // Must happen before the acknowledgement is sent: request_headers reads the stored key, so the
  // temporary key goes out in the header as well as in the document.
  set_policy_key(parse_policy_key(temporary).value_or(0));

  auto ack_bytes = ack.to_wbxml();
  if (!ack_bytes) co_return eas_fail(EasError::Wbxml{std::move(ack_bytes.error())});
  RequestOptions second_options;
  auto second = co_await command("Provision", std::move(*ack_bytes), std::move(second_options));
  if (!second) co_return eas_fail(std::move(second.error()));
  if (!*second) co_return eas_fail(EasError::protocol("empty Provision ack"));
  auto final_key = read_provision_ack(**second);
  if (!final_key) co_return eas_fail(std::move(final_key.error()));
  // Replaces the temporary key, which would otherwise accompany all later commands.
  set_policy_key(*final_key);
  co_return EasResult<void>{};
}

// Bypasses send_post, so the request has neither command parameters nor version and policy
// headers; it asks the bare endpoint which versions it speaks.
asio::awaitable<EasResult<EasServerInfo>> EasClient::options() {
  HttpRequest req;
  req.method = HttpMethod::Options;
  req.url = config_.url;
  req.headers.push_back({"Authorization", authorization_, true});
  // The copy keeps the HTTP client alive while the request is suspended.
  auto keep = http_;
  HttpOutcome out = co_await keep->send(std::move(req));
  if (!out) co_return eas_fail(EasError::from_http(std::move(out.error())));
  if (auto s = classify_status(*out); !s) co_return eas_fail(std::move(s.error()));
  EasServerInfo info;
  info.versions = advertised(*out, "MS-ASProtocolVersions");
  info.commands = advertised(*out, "MS-ASProtocolCommands");
  if (auto v = out->header("MS-Server-ActiveSync"); v && visible_or_tab(*v)) {
    info.server_version = std::string(*v);
  }
  // A web server may well answer OPTIONS with success, so the version list is what proves an
  // ActiveSync endpoint.
  if (info.versions.empty()) {
    co_return eas_fail(EasError::protocol(
        "server did not advertise MS-ASProtocolVersions: not an ActiveSync endpoint"));
  }
  co_return info;
}

// Tries the candidates in order, one at a time, and returns the first that answers, with its
// server information. config_template is held by reference across suspensions, so the caller must
// keep it alive until the probe ends.
asio::awaitable<EasResult<std::pair<std::string, EasServerInfo>>> probe_endpoint(
    std::vector<std::string> candidates, const EasConfig& config_template) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<EasError> first_error;
  for (std::string& candidate : candidates) {
    // Each candidate gets a fresh copy, because create() consumes its configuration.
    EasConfig config = config_template;
    config.url = candidate;
    auto client = EasClient::create(executor, std::move(config));
    if (!client) {
      // An unusable address fails only this candidate; credentials and trust fail them all.
      if (endpoint_usable(candidate)) co_return eas_fail(std::move(client.error()));
      if (!first_error) first_error = std::move(client.error());
      continue;
    }
    auto info = co_await (*client)->options();
    if (info) co_return std::pair{std::move(candidate), std::move(*info)};
    // All candidates receive the same credentials, so a refusal ends the probe instead of
    // repeating them elsewhere.
    if (info.error().is<EasError::Unauthorized>()) co_return eas_fail(std::move(info.error()));
    // Keeps the earliest failure, so errors from later candidates do not hide what went wrong with
    // the first.
    if (!first_error) first_error = std::move(info.error());
  }
  // Reached only for an empty candidate list, since each failed candidate either returns or leaves
  // an error behind.
  if (!first_error) co_return eas_fail(EasError::protocol("no candidate"));
  co_return eas_fail(std::move(*first_error));
}

}  // namespace morvane::eas
