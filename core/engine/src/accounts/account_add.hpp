// Adding an account: the typed address and password become a stored, started account once the
// server has proven them (endpoint probe or Autodiscover, OPTIONS, Provision, FolderSync "0"),
// with an IMAP channel when the endpoint's host also answers IMAPS.
//
// Credentials go only to hosts the user named or that lie in the mail domain: Autodiscover is
// https only, an endpoint an Autodiscover reply names must be https inside the domain, and no
// request follows a redirect to another host with the Authorization header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/backend/backend.hpp"
#include "morvane/model/account.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::engine {

class Engine;

// The host of a URL text in lower case, or none: the part after the first "://" (all of it
// without one), cut at the first "/", "?" or "#", after the last "@"; "[…]" gives what is
// inside the brackets, anything else what comes before the first ":".
std::optional<std::string> url_host(std::string_view url);

// An endpoint URL as the server reads it: scheme and host in lower case (the path too, which
// ActiveSync servers match without case), without a login, the scheme's default port, the
// fragment or trailing slashes of the path.
std::string endpoint_key(std::string_view url);
// Whether two accounts reach one mailbox: the same user (login or address, case aside) on the
// same endpoint, or the same IMAP user on the same IMAP server when both have a channel.
bool same_mailbox(const store::AccountRow& a, const store::AccountRow& b);

// The refusal of a password too long for any server to take, or none.
std::optional<model::AppError> refused_password(std::string_view password);

// The trimmed text (Unicode white space), or none when nothing is left.
std::optional<std::string> trimmed_or_absent(std::string_view text);

struct AccountAddOptions {
  std::uint16_t imap_port = 993;
  // The IMAP trial as a whole: connect, TLS, greeting, login and capabilities.
  std::chrono::milliseconds imap_deadline{10000};
  // Each discovery and probe request.
  std::chrono::milliseconds probe_timeout{15000};
};

// account_add with the IMAP trial's port and deadline given.
backend::Op<model::Account> add_account(std::shared_ptr<Engine> engine, model::AccountAdd req,
                                        AccountAddOptions options);

}  // namespace morvane::engine
