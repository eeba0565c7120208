// Small functions the engine's operations share: the errors for a missing or local-only
// record, number and text readers, and the list steps of the operations (runtimes, stores,
// import duplicates, content ids, id sets). Pure unless a comment says they read the store
// (those block: call them from a blocking-pool thread). Results keep the order of the input.
//
// Found elsewhere and used from there: the policy key reader (eas::parse_policy_key), the
// multipart status limit (eas fetch), the font-family quoting, symbol-font runs and JSON
// string lists (the sanitize font map and display pipeline), Addr::make.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvane/calendar/series.hpp"
#include "morvane/model/account.hpp"
#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/utf8.hpp"
#include "morvane/sanitize/display.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"
#include "morvane/store/stores.hpp"

#include "lanes/account_runtime.hpp"

namespace morvane::engine {

class Engine;

// {Notfound, "event series"}, {Invalid, "local item"}, {Invalid, "item has no server id"},
// {Notfound, "account"} when the value is missing.
model::Result<calendar::Series> require_event_series(std::optional<calendar::Series> series);
model::Result<std::string> require_server_item(std::optional<std::string> folder_server_id);
model::Result<std::string> require_server_id(std::optional<std::string> server_id);
model::Result<model::Account> require_account(std::optional<model::Account> account);
// The account of a stored row, its user name and IMAP settings text left behind.
std::optional<model::Account> take_account(std::optional<store::AccountRow> row);
// One optional "+" and decimal digits that fit 32 bits; no white space, no "-".
std::optional<std::uint32_t> parse_u32_text(std::optional<std::string_view> text);

// The started runtimes, limited to the account when one is given.
std::vector<std::shared_ptr<AccountRuntime>> collect_account_runtimes_for(
    const Engine& engine, std::optional<std::int64_t> account_id);
// The runtimes whose account id is one of `ids`, in the order of `runtimes`.
std::vector<std::shared_ptr<AccountRuntime>> filter_runtimes_by_account(
    std::vector<std::shared_ptr<AccountRuntime>> runtimes, std::span<const std::int64_t> ids);
// Each reference's open account store with its folder id; references whose store cannot be
// had are left out.
std::vector<std::pair<std::shared_ptr<store::Store>, std::int64_t>> open_account_stores(
    const store::Stores& stores, std::span<const model::FolderRef> refs);
// The named account's store first, then ascending account id (stable).
std::vector<std::shared_ptr<store::Store>> recipient_store_order(
    std::vector<std::shared_ptr<store::Store>> stores, std::optional<std::int64_t> named_account);

// The event of each series read from an iCalendar file (calendar::series_for_event), carrying
// the import target's account and calendar folder, 0 for each the import does not name.
std::vector<model::Event> collect_import_events(std::span<const calendar::Series> series,
                                                std::optional<std::int64_t> account_id,
                                                std::optional<std::int64_t> folder_id);
// Per event: whether the store holds an event with its uid (a failed lookup is false).
std::vector<bool> check_event_uids_exist(store::Store& store, std::span<const model::Event> events);
// Per contact: a duplicate when one of its non-empty e-mail addresses equals (ASCII case
// ignored) an address of a stored contact, or, when it has none, when its non-empty display
// name equals a stored one. A failed lookup is false.
std::vector<bool> collect_import_items(store::Store& store, std::span<const model::Contact> contacts);
// The present ones of the first and last name, in that order.
std::vector<std::string> collect_name_parts(const model::Contact& contact);
// Each text as an address without display name.
std::vector<model::Addr> collect_address_pairs(std::span<const std::string> emails);
// Lower-cased content id (angle brackets stripped) -> the attachment's blob URL; a later
// attachment with the same id wins.
sanitize::ContentIdMap collect_cid_urls(std::span<const model::MessageAttachment> attachments,
                                        std::int64_t account_id, std::int64_t message_id);
// The text without tab, line feed, form feed, carriage return and blank.
std::string strip_ascii_whitespace(std::string_view text);
// Adds the ids to the set, reserving room for all of them when it is empty and for half
// (rounded up) otherwise.
void extend_id_set(std::unordered_set<std::int64_t>& set, std::span<const std::int64_t> ids);
// The folder of each stored message; ids without a stored message, or whose lookup fails,
// are left out.
std::vector<std::int64_t> collect_message_folder_ids(store::Store& store,
                                                     std::span<const std::int64_t> message_ids);
// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
using model::is_valid_utf8;
// The pieces at every `separator`, empty ones included (n separators, n + 1 pieces).
std::vector<std::string_view> split_to_vec(std::string_view text, char separator);

}  // namespace morvane::engine
