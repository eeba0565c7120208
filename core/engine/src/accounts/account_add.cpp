/*
 * Takes a typed address and password to a stored, running account. The input is trimmed and
 * checked, an ActiveSync endpoint is found from the typed server or the mail domain, and the login
 * is proved by provisioning and a first folder sync; only then is IMAP tried on the same host.
 * Row, password and runtime follow in that order in one blocking step, because the password is
 * filed under the row's id. The duplicate check runs twice: early, to spare the server a needless
 * device, and again under a mutex together with the insert. Failures travel back as error values,
 * while a missing IMAP server or a failed start does not undo the add.
 */
#include "accounts/account_add.hpp"

#include <arpa/inet.h>

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/calendar/timezone_blob.hpp"
#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/eas/discovery.hpp"
#include "morvane/eas/http.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/model/utf8.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/app_db.hpp"

#include "activesync/eas_blocking.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using model::AppError;
using model::ErrorKind;

namespace {

constexpr std::string_view kTarget = "engine::account_add";

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact. Names that differ in the case of a non-ASCII letter therefore stay different in the
// comparisons below.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_unicode_space(std::string_view text) {
  // The loop has no step of its own: next_code_point moves pos past the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    if (model::is_unicode_space(model::next_code_point(text, pos))) return true;
  }
  return false;
}

// Finds the first and last characters that are not Unicode spaces in one pass. For " a b " begin
// becomes 1 and end 4, which gives "a b". Blank text leaves begin at the size and end at 0, so the
// result is empty.
std::string trim(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // The start must be saved before next_code_point moves pos: begin needs the first byte of a
    // character and end the byte after its last, or a multi-byte character would be cut.
    const std::size_t at = pos;
    if (!model::is_unicode_space(model::next_code_point(text, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Goes through EasError so that refusals decided here reach the caller in the same form as the
// client's own protocol errors.
AppError protocol_error(std::string text) {
  return eas::from_eas(eas::EasError::protocol(std::move(text)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What went wrong, in words a user can act on; the client's own text follows as a detail.
// Refusals that already say it plainly (password, certificate, policy) pass unchanged.
AppError plain_failure(const eas::EasError& e) {
  AppError out = eas::from_eas(e);
  std::string_view plain;
  // Lives outside the branches because plain is only a view: text formatted inside a branch would
  // be gone before the final message is built from it.
  std::string status;
  if (const auto* n = e.get<eas::EasError::Network>()) {
    const std::string_view m = n->message;
    // The causes are told apart by the wording of the transport error, first match wins. Wording
    // that matches none of them falls to the general sentence at the end of the chain.
    if (m.starts_with("timed out")) {
      plain = "The server is not answering: check the server address and your connection, or try again later.";
    } else if (contains(m, "resolve host") || contains(m, "resolve proxy")) {
      plain = "The server name is not known: check the spelling of the server address.";
    } else if (contains(m, "Couldn't connect to server") || contains(m, "Connection refused") ||
               contains(m, "Failed to connect")) {
      plain = "Nothing is listening at that server address: check the address and port, and that the server is running.";
    } else if (m.starts_with("connection dropped")) {
      plain = "The server closed the connection before it answered: try again later.";
    } else {
      plain = "The connection to the server failed.";
    }
  } else if (const auto* h = e.get<eas::EasError::Http>(); h && h->status == 431) {
    // Must be tested before the general HTTP branch, which would blame the server address for a
    // status that is about the size of the request's headers.
    plain = "The server refused the request as too large: the user name or the password is too long for it.";
  } else if (const auto* h = e.get<eas::EasError::Http>()) {
    // A status of 503 gives the advice to try again later, 400 the advice to check the address;
    // 500 is the first that counts as the server's own trouble.
    status = fmt::format("The server answered with an error (status {}){}", h->status,
                         h->status >= 500 ? ": it may be down or overloaded; try again later."
                                          : ": check the server address.");
    plain = status;
  } else {
    return out;
  }
  // Only the message is replaced, so callers that branch on the error's kind see the same kind as
  // before.
  out.message = fmt::format("{} Details: {}", plain, out.message);
  return out;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The scheme must be passed in lower case, as only the URL is folded. A URL that is nothing but
// the scheme does not match, because something has to follow it.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// An endpoint an Autodiscover reply names is used only over https inside the mail domain.
bool inside_domain(std::string_view url, std::string_view domain) {
  if (!starts_with_scheme(url, "https://")) return false;
  const auto host = url_host(url);
  if (!host) return false;
  if (*host == domain) return true;
  // The character before the suffix must be a dot, so that a longer name with the same ending is
  // not taken for a subdomain. With the domain a.b, the host m.a.b has its dot at index 5 - 3 - 1
  // = 1 and passes; xxa.b has an x there and fails. The length test also turns away a host with
  // nothing before the dot. The domain must come in lower case, as url_host folds the host.
  return host->size() > domain.size() + 1 && host->ends_with(domain) &&
         (*host)[host->size() - domain.size() - 1] == '.';
}

// Each input byte is looked at once and the output is never read again, so the ampersand of an
// inserted entity is not escaped a second time.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string autodiscover_request(std::string_view email) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/mobilesync/"
      "requestschema/2006\"><Request><EMailAddress>{}</EMailAddress><AcceptableResponseSchema>"
      "http://schemas.microsoft.com/exchange/autodiscover/mobilesync/responseschema/2006"
      "</AcceptableResponseSchema></Request></Autodiscover>",
      xml_escape(email));
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_text(const eas::Bytes& body) {
  const std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
  std::string out;
  out.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) model::append_utf8(out, model::next_code_point(raw, pos));
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The endpoints Autodiscover names for the domain (each reply at most one), then the two
// standard addresses of the domain.
asio::awaitable<model::Result<std::vector<std::string>>> discovery_candidates(
    const eas::EasConfig& discovery, std::string domain, std::string email) {
  eas::HttpSettings hs;
  hs.user_agent = discovery.user_agent;
  hs.pool = 1;
  hs.timeout = discovery.timeout;
  hs.extra_ca_pem = discovery.extra_ca_pem;
  // The Basic credentials go out with each of these requests, so the client is told to refuse
  // plain http.
  hs.https_only = true;
  auto http = eas::HttpClient::create(co_await asio::this_coro::executor, std::move(hs));
  if (!http) co_return std::unexpected(eas::from_eas(http.error()));

  const std::string credentials = discovery.user + ":" + discovery.password;
  const std::string authorization =
      "Basic " + calendar::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                                   credentials.size()));
  const std::string body = autodiscover_request(email);
  const std::vector<std::string> urls{
      fmt::format("https://{}/autodiscover/autodiscover.xml", domain),
      fmt::format("https://autodiscover.{}/autodiscover/autodiscover.xml", domain)};
  std::vector<std::string> candidates;
  for (const std::string& url : urls) {
    eas::HttpRequest request;
    request.method = eas::HttpMethod::Post;
    request.url = url;
    request.headers.push_back({"Authorization", authorization, true});
    request.headers.push_back({"Content-Type", "text/xml", false});
    request.body.assign(body.begin(), body.end());
    auto answer = co_await (*http)->send(std::move(request));
    // A failed request, an answer outside 200 to 299 or an unreadable reply only drops this one
    // address. Many domains publish no Autodiscover at all, and the standard addresses below still
    // have to get their turn.
    if (!answer) {
      runtime::trace(runtime::TraceLevel::Debug, kTarget,
                     fmt::format("autodiscover failed: {}", answer.error().text), {{"url", url}});
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      runtime::trace(runtime::TraceLevel::Debug, kTarget,
                     fmt::format("autodiscover answered {}", answer->status), {{"url", url}});
      continue;
    }
    auto named = eas::parse_autodiscover_reply(utf8_text(answer->body));
    if (!named) continue;
    // Ends the whole search instead of skipping the reply: a candidate in the list would be probed
    // with the user's login and password. The user can still name such a server by typing its
    // address.
    if (!inside_domain(*named, domain)) {
      co_return std::unexpected(protocol_error(fmt::format(
          "discovery named a server outside {}; enter the server address", domain)));
    }
    candidates.push_back(std::move(*named));
  }
  // Added whatever Autodiscover said, so the list holds two to four entries and is never empty,
  // with the named endpoints ahead of these guesses.
  candidates.push_back(fmt::format("https://{}/Microsoft-Server-ActiveSync", domain));
  candidates.push_back(fmt::format("https://mail.{}/Microsoft-Server-ActiveSync", domain));
  co_return candidates;
}

using Endpoint = std::pair<std::string, eas::EasServerInfo>;

// With a typed server only the candidates made from it are tried, and the mail domain is not
// consulted; without one the domain after the "@" leads the search. The discovery settings are
// taken by reference and must outlive the whole await, while the texts are copied into the
// coroutine.
asio::awaitable<model::Result<Endpoint>> find_endpoint(const eas::EasConfig& discovery,
                                                       std::optional<std::string> server,
                                                       std::string email) {
  if (server) {
    auto candidates = eas::endpoint_candidates(*server);
    if (!candidates) co_return std::unexpected(eas::from_eas(candidates.error()));
    // Refused before any request: a password over plain http only to this computer.
    const auto host = url_host(candidates->front());
    if (starts_with_scheme(candidates->front(), "http://") && !(host && is_loopback(*host))) {
      co_return std::unexpected(protocol_error(
          "the server address must use https; plain http is allowed only for this computer"));
    }
    // Joined before the probe because the list is moved into it, and the error message below still
    // has to name the addresses tried.
    const std::string tried = joined(*candidates);
    auto probed = co_await eas::probe_endpoint(std::move(*candidates), discovery);
    if (probed) co_return std::move(*probed);
    const eas::EasError& e = probed.error();
    // True when a server did answer but offers no ActiveSync there: 404 or 405, or a protocol
    // error with that exact wording. Time-outs and other failures leave it false and get the
    // plain_failure text, which does not deny that the service exists.
    bool no_service = false;
    if (const auto* h = e.get<eas::EasError::Http>()) no_service = h->status == 404 || h->status == 405;
    if (const auto* p = e.get<eas::EasError::Protocol>()) {
      no_service = p->message.find("not an ActiveSync endpoint") != std::string::npos;
    }
    if (no_service) {
      co_return std::unexpected(
          protocol_error(fmt::format("no ActiveSync service at {} (tried {})", *server, tried)));
    }
    co_return std::unexpected(plain_failure(e));
  }

  const std::size_t at = email.find('@');
  // Folded to lower case because inside_domain compares it with a folded host. An address without
  // "@" gives an empty domain and is refused before any request.
  const std::string domain = at == std::string::npos ? std::string() : ascii_lower(trim(email.substr(at + 1)));
  if (domain.empty() || has_unicode_space(domain)) {
    co_return std::unexpected(protocol_error("email address has no domain"));
  }
  auto candidates = co_await discovery_candidates(discovery, domain, email);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  auto probed = co_await eas::probe_endpoint(std::move(*candidates), discovery);
  if (!probed) {
    // Only these two statuses suggest that the guessed addresses were wrong, so only they lead to
    // the advice to type the server. The converted error keeps its kind.
    if (const auto* h = probed.error().get<eas::EasError::Http>(); h && (h->status == 404 || h->status == 405)) {
      AppError none = eas::from_eas(probed.error());
      none.message = fmt::format("No ActiveSync service was found for {}: enter the server address. Details: {}",
                                 domain, none.message);
      co_return std::unexpected(std::move(none));
    }
    co_return std::unexpected(plain_failure(probed.error()));
  }
  co_return std::move(*probed);
}

// What no account can hold: over-long texts, and control characters, which would reach the
// credentials, the headers and the app database.
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxServerBytes = 2048;

// Covers the controls below 0x20, DEL with the range up to 0x9F, and the two Unicode line
// separators. U+FFFD is refused as well because invalid UTF-8 is read as that character, so broken
// input cannot slip past as text.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = model::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFD) return true;
  }
  return false;
}

// Works on values that are already trimmed and makes no request. The limits count bytes, so a text
// with multi-byte characters reaches them with fewer characters. The password is checked for
// length only, by the rule that refused_password also offers outside this file's helpers.
std::optional<AppError> refused_input(std::string_view email, std::string_view password,
                                      const std::optional<std::string>& server,
                                      const std::optional<std::string>& username) {
  if (email.empty()) return AppError::invalid("Enter an e-mail address.");
  if (email.size() > kMaxEmailBytes) {
    return AppError::invalid(fmt::format("That is not an e-mail address: it is longer than {} characters.",
                                         kMaxEmailBytes));
  }
  if (has_control(email)) {
    return AppError::invalid("That is not an e-mail address: it contains a line break or a control character.");
  }
  if (server && (server->size() > kMaxServerBytes || has_control(*server))) {
    return AppError::invalid("That is not a server address: it is too long or contains a control character.");
  }
  if (username && (username->size() > kMaxUserBytes || has_control(*username))) {
    return AppError::invalid("That is not a user name: it is too long or contains a control character.");
  }
  return refused_password(password);
}

// Refused when the app database already holds the mailbox this account would reach.
model::Result<void> not_yet_added(store::AppDb& db, const store::AccountRow& added) {
  // A failure to read the list is returned as an error, so the caller cannot take it for "not yet
  // added".
  auto rows = db.list_accounts();
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    // How much is compared depends on what the new row carries: without IMAP settings only login,
    // e-mail and endpoint can match.
    if (same_mailbox(row, added)) {
      return std::unexpected(AppError::make(
          ErrorKind::Conflict, fmt::format("{} is already set up on this server.", row.account.email)));
    }
  }
  return {};
}

// Serialises the duplicate check with the insert, so two adds of one account cannot both pass.
std::mutex& add_mutex() {
  // A function-local static is made once, on first use and without a race, so every add in the
  // process shares this one lock.
  static std::mutex m;
  return m;
}

// The IMAP channel the endpoint's own host offers, or none.
asio::awaitable<std::optional<model::ImapSettings>> imap_trial(
    const eas::EasConfig& setup, std::optional<std::string> username, AccountAddOptions options) {
  const auto host = url_host(setup.url);
  if (!host) co_return std::nullopt;
  imap::ImapConnectConfig ic;
  ic.host = *host;
  ic.port = options.imap_port;
  ic.username = setup.user;
  ic.password = setup.password;
  ic.extra_ca_pem = setup.extra_ca_pem;
  // Bounds a single read; the deadline timer below bounds the whole attempt, however many reads it
  // takes.
  ic.read_timeout = std::chrono::seconds(15);
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.imap_deadline);
  // Whichever side finishes first cancels the other, and the index says which: 0 for the
  // connection attempt, 1 for the timer. A refused connection comes back as a value, so it ends
  // the wait at once instead of running into the deadline.
  auto outcome =
      co_await (imap::ImapClient::connect(std::move(ic)) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    runtime::trace(runtime::TraceLevel::Info, kTarget,
                   "no IMAP channel (timed out), mail stays on EAS", {{"host", *host}});
    co_return std::nullopt;
  }
  auto& connected = std::get<0>(outcome);
  if (!connected) {
    runtime::trace(runtime::TraceLevel::Info, kTarget,
                   fmt::format("no IMAP channel, mail stays on EAS: {}", connected.error().message),
                   {{"host", *host}});
    co_return std::nullopt;
  }
  model::ImapSettings imap;
  imap.enabled = true;
  imap.host = *host;
  imap.port = options.imap_port;
  // Stores the separate user name, not the login just used. Absent means that the account's own
  // login applies, which is how same_mailbox reads it.
  imap.username = std::move(username);
  co_return imap;
}

std::string login_key(const store::AccountRow& row) {
  return ascii_lower(row.username ? *row.username : row.account.email);
}

}  // namespace

// Gives addresses that differ only in spelling the same key, for comparison and not for
// connecting, since the path is folded too. Over https, the authority u@Host:443 becomes host, and
// the path /Sync/?x becomes /sync?x. The query stays part of the key.
std::string endpoint_key(std::string_view url) {
  std::string key = ascii_lower(url);
  key = key.substr(0, key.find('#'));
  const std::size_t scheme_end = key.find("://");
  const std::string scheme = scheme_end == std::string::npos ? std::string() : key.substr(0, scheme_end);
  const std::size_t host_at = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Clamped to the length, so an address without a path yields an empty path instead of an
  // out-of-range cut.
  const std::size_t path_at = std::min(key.find_first_of("/?", host_at), key.size());
  std::string authority = key.substr(host_at, path_at - host_at);
  // The last "@" ends the login part, which may contain an "@" itself when the user name is an
  // e-mail address.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // Only the default port of the address's own scheme is dropped: ":80" behind https is a
  // different server and stays in the key.
  const std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.ends_with(default_port)) authority.resize(authority.size() - default_port.size());
  std::string path = key.substr(path_at);
  const std::size_t query = std::min(path.find('?'), path.size());
  std::size_t end = query;
  while (end > 0 && path[end - 1] == '/') --end;
  // Removes the slashes just before the query. In "/a//?q" the query starts at 4 and end stops at
  // 2, so two characters go and "/a?q" is left. A lone "/" becomes empty, which makes an address
  // with and without it equal.
  path.erase(end, query - end);
  return scheme + "://" + authority + path;
}

bool same_mailbox(const store::AccountRow& a, const store::AccountRow& b) {
  const std::string login = login_key(a);
  // Either match is enough: the same mailbox may be entered once with a separate user name and
  // once with the e-mail address as the login.
  const bool same_user = login == login_key(b) || ascii_lower(a.account.email) == ascii_lower(b.account.email);
  if (same_user && endpoint_key(a.account.server_url) == endpoint_key(b.account.server_url)) return true;
  // One IMAP server, one user: one mailbox, whichever ActiveSync address leads to it.
  if (!a.account.imap || !b.account.imap) return false;
  const model::ImapSettings& x = *a.account.imap;
  const model::ImapSettings& y = *b.account.imap;
  // Where no IMAP user name is set, the account's login stands in for it, so a row that spells the
  // name out matches one that leaves it absent. The port has to agree as well.
  return ascii_lower(x.host) == ascii_lower(y.host) && x.port == y.port &&
         ascii_lower(x.username.value_or(login)) == ascii_lower(y.username.value_or(login_key(b)));
}

std::optional<AppError> refused_password(std::string_view password) {
  // Servers cap a request's header line at about 8 KB and answer a longer one with a bare 400,
  // which tells nothing of the password: the Basic credentials of a longer one would not fit.
  constexpr std::size_t kMaxPasswordBytes = 4096;
  // Exactly 4096 bytes still pass. With a 256-byte user name and the colon that makes 4353 bytes,
  // or 5804 in Base64, which leaves room under the 8 KB for the rest of the line.
  if (password.size() <= kMaxPasswordBytes) return std::nullopt;
  return AppError::invalid(
      fmt::format("That password is too long: servers take one of at most {} characters.", kMaxPasswordBytes));
}

// A field holding only spaces counts as not filled in: a blank server then starts the discovery,
// and a blank user name makes the e-mail address the login.
std::optional<std::string> trimmed_or_absent(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The authority is cut out before the search for "@" and ":", since a path or query may contain
  // either of them.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    // Takes what stands between the brackets, where colons belong to the address: "[::1]:8443" has
    // its "]" at 4, so three characters are taken and "::1" results. Without a closing bracket the
    // rest is taken as it is.
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

// The engine pointer and the request are held by value in the coroutine, so both last through
// every suspension even if the caller lets go of its own.
backend::Op<model::Account> add_account(std::shared_ptr<Engine> engine, model::AccountAdd req,
                                        AccountAddOptions options) {
  // The address, server and user name are trimmed, but the password is used exactly as typed, as
  // spaces may belong to it.
  const std::string email = trim(req.email);
  const std::optional<std::string> server = trimmed_or_absent(req.server_url.value_or(""));
  const std::optional<std::string> username = trimmed_or_absent(req.username.value_or(""));
  const std::string login = username ? *username : email;
  runtime::trace_credentials(login, req.password);
  if (auto refused = refused_input(email, req.password, server, username)) co_return std::unexpected(std::move(*refused));

  // A fresh id for each add: a fixed one would let one server-side block or wipe reach every
  // installation.
  auto device_id = random_device_id(0);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  eas::EasConfig discovery = eas::EasConfig::for_discovery(login, req.password, engine->config().extra_ca);
  // The same id goes into the setup client below, so that probing and provisioning show the server
  // one device.
  discovery.device_id = *device_id;
  discovery.user_agent = fmt::format("Morvane/{}", engine->config().app_version);
  discovery.answer_budget = engine->answer_budget();
  discovery.timeout = options.probe_timeout;

  auto endpoint = co_await find_endpoint(discovery, server, email);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  // Holds just enough for the first duplicate check; the full account replaces its account part
  // before the second.
  store::AccountRow candidate;
  candidate.account.email = email;
  candidate.account.server_url = endpoint->first;
  candidate.username = username;
  if (auto fresh = not_yet_added(engine->stores().app_db(), candidate); !fresh) {
    co_return std::unexpected(std::move(fresh.error()));
  }
  const auto version = eas::choose_protocol_version(endpoint->second.versions);
  if (!version) {
    co_return std::unexpected(AppError::make(ErrorKind::Server, "the server doesn't support EAS 14 or later"));
  }

  eas::EasConfig setup;
  setup.url = endpoint->first;
  setup.user = login;
  setup.password = req.password;
  setup.device_id = *device_id;
  setup.device_type = "Morvane";
  setup.user_agent = discovery.user_agent;
  setup.protocol_version = *version;
  setup.extra_ca_pem = engine->config().extra_ca;
  setup.timeout = std::chrono::seconds(120);
  setup.max_connections = 3;
  setup.answer_budget = engine->answer_budget();
  {
    // The block ends this client's use before the IMAP trial; the running account gets a client of
    // its own from start_account. Provisioning comes first because a server that enforces a policy
    // refuses other commands until the policy is accepted.
    auto client = eas::EasClient::create(co_await asio::this_coro::executor, setup);
    if (!client) co_return std::unexpected(eas::from_eas(client.error()));
    auto provisioned = co_await (*client)->provision();
    if (!provisioned) co_return std::unexpected(plain_failure(provisioned.error()));
    // "0" is the protocol's key for a first folder sync. The folders are not kept: the call only
    // proves that this login can open the mailbox.
    auto folders = co_await eas::folder_sync(*client, "0");
    if (!folders) co_return std::unexpected(plain_failure(folders.error()));
  }

  auto accounts = engine->stores().app_db().list_accounts();
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));

  model::Account account;
  account.email = email;
  // The part before the "@" serves as the name; an address without one is used whole.
  account.display_name = email.substr(0, email.find('@'));
  account.server_url = endpoint->first;
  account.protocol_version = *version;
  account.sort_order = static_cast<std::int32_t>(accounts->size());
  account.imap = co_await imap_trial(setup, username, options);

  // The database, the keychain and start_account all block, so they run on the blocking pool.
  // Capturing by reference works because the coroutine waits here, keeping its locals in place
  // until the step has ended.
  auto stored = co_await detail::blocking(*engine, [&]() -> model::Result<model::Account> {
    auto& db = engine->stores().app_db();
    std::unique_lock serial(add_mutex());
    // The account now carries its IMAP settings, so this check can also find a mailbox already
    // reached through another ActiveSync address. It has to be repeated in any case, as another
    // add may have finished during the network calls.
    candidate.account = account;
    if (auto fresh = not_yet_added(db, candidate); !fresh) {
      return std::unexpected(std::move(fresh.error()));
    }
    auto id = db.add_account(account, username);
    // The row is in the database, so a later add will find it. Releasing here keeps a slow
    // keychain or account start from holding up other adds; the early return above releases
    // through the lock's destructor.
    serial.unlock();
    if (!id) return std::unexpected(std::move(id.error()));
    account.id = *id;
    // Needs the row's id, hence after the insert. If it fails, the row is taken out again so that
    // no account without a password stays listed; should that fail too, it is only traced and the
    // caller gets the keychain's error.
    if (auto saved = engine->config().secrets->set(*id, req.password); !saved) {
      if (auto undone = db.delete_account(*id); !undone) {
        runtime::trace(runtime::TraceLevel::Warn, kTarget,
                       fmt::format("account row not removed: {}", undone.error().message),
                       {{"account", std::to_string(*id)}});
      }
      return std::unexpected(std::move(saved.error()));
    }
    // The account is stored now: a start failure leaves it listed, in error (start_account
    // says so), for the next program start to try again, instead of inviting a second add.
    if (auto started = engine->start_account(account, username); !started) {
      runtime::trace(runtime::TraceLevel::Warn, kTarget,
                     fmt::format("account not started: {}", started.error().message),
                     {{"account", std::to_string(*id)}});
    }
    return account;
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Sent once the account is stored, even if its start failed, so that receivers learn of the new
  // account's folders under its final id.
  engine->emit(backend::FoldersChanged{stored->id});
  co_return std::move(*stored);
}

backend::Op<model::Account> Engine::account_add(model::AccountAdd req) {
  // The log says what was tried and why it failed; the address is the user's, the password never.
  // Only the host of a typed address: it may carry a login.
  const auto host = url_host(trim(req.server_url.value_or("")));
  runtime::trace(runtime::TraceLevel::Info, kTarget, "adding an account",
                 {{"server", host.value_or("(discovered)")}});
  // The request can be moved away here because host is a string of its own, not a view into it.
  auto added = co_await add_account(shared_from_this(), std::move(req), AccountAddOptions{});
  if (added) {
    runtime::trace(runtime::TraceLevel::Info, kTarget, "account added", {{"account", std::to_string(added->id)}});
  } else {
    runtime::trace(runtime::TraceLevel::Warn, kTarget, fmt::format("account not added: {}", added.error().message));
  }
  co_return added;
}

}  // namespace morvane::engine
