/*
 * Holds the small steps that the engine's operations chain together around their store reads and
 * network calls. The require functions turn an absent value into the error the operation returns,
 * and the collect, filter and order functions turn one list into another. The functions keep no
 * state between calls. Those that look things up in a store treat a failed lookup as nothing found
 * instead of passing an error on, so a caller cannot tell the two apart.
 */
#include "engine_utils.hpp"

#include <algorithm>

#include "morvane/engine/engine.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/store/message_content.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

using model::ErrorKind;

// Selects a bare 1, since only the presence of a row matters. The type test skips JSON elements
// that are not text, and SQLite's built-in lower folds only ASCII letters, so accented letters
// must match exactly.
constexpr std::string_view kContactByEmailSql =
    "SELECT 1 FROM contacts, json_each(contacts.emails_json) AS e "
    "WHERE e.type = 'text' AND e.value <> '' AND lower(e.value) = lower(?1) LIMIT 1";
constexpr std::string_view kContactByNameSql =
    "SELECT 1 FROM contacts WHERE display_name = ?1 LIMIT 1";

// Independent of the locale, unlike std::tolower, and bytes outside A to Z pass unchanged, which
// keeps UTF-8 sequences whole.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

model::Result<calendar::Series> require_event_series(std::optional<calendar::Series> series) {
  if (!series) return model::fail(ErrorKind::Notfound, "event series");
  return std::move(*series);
}

model::Result<std::string> require_server_item(std::optional<std::string> folder_server_id) {
  if (!folder_server_id) return model::fail(ErrorKind::Invalid, "local item");
  return std::move(*folder_server_id);
}

model::Result<std::string> require_server_id(std::optional<std::string> server_id) {
  if (!server_id) return model::fail(ErrorKind::Invalid, "item has no server id");
  return std::move(*server_id);
}

model::Result<model::Account> require_account(std::optional<model::Account> account) {
  if (!account) return model::fail(ErrorKind::Notfound, "account");
  return std::move(*account);
}

std::optional<model::Account> take_account(std::optional<store::AccountRow> row) {
  if (!row) return std::nullopt;
  return std::move(row->account);
}

std::optional<std::uint32_t> parse_u32_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // One sign only: "+7" gives 7, while "++7" fails at the second plus and "+" alone fails as
  // empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is at most UINT32_MAX before the next step and the 64-bit
    // product cannot overflow however long the text is. "4294967295" is accepted; "4294967296" is
    // refused at its last digit, and leading zeros do no harm.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// An account that is not running gives an empty list and not an error, unlike Engine::runtime.
std::vector<std::shared_ptr<AccountRuntime>> collect_account_runtimes_for(
    const Engine& engine, std::optional<std::int64_t> account_id) {
  auto all = engine.runtimes();
  if (account_id) std::erase_if(all, [&](const auto& rt) { return rt->account_id != *account_id; });
  return all;
}

std::vector<std::shared_ptr<AccountRuntime>> filter_runtimes_by_account(
    std::vector<std::shared_ptr<AccountRuntime>> runtimes, std::span<const std::int64_t> ids) {
  // An empty id list therefore removes every runtime; it does not mean "no filter".
  std::erase_if(runtimes, [&](const auto& rt) {
    return std::find(ids.begin(), ids.end(), rt->account_id) == ids.end();
  });
  return runtimes;
}

std::vector<std::pair<std::shared_ptr<store::Store>, std::int64_t>> open_account_stores(
    const store::Stores& stores, std::span<const model::FolderRef> refs) {
  std::vector<std::pair<std::shared_ptr<store::Store>, std::int64_t>> out;
  for (const auto& r : refs) {
    // One entry per reference, without merging: two folders of one account give two entries.
    if (auto s = stores.get(r.account_id)) out.emplace_back(std::move(*s), r.folder_id);
  }
  return out;
}

std::vector<std::shared_ptr<store::Store>> recipient_store_order(
    std::vector<std::shared_ptr<store::Store>> stores, std::optional<std::int64_t> named_account) {
  // With account 7 named, stores 3, 7, 5 come out as 7, 3, 5; with none named, or one that is not
  // in the list, as 3, 5, 7. When both or neither are the named one the ids decide, which keeps
  // the comparison a valid ordering.
  std::stable_sort(stores.begin(), stores.end(), [&](const auto& a, const auto& b) {
    const bool na = named_account && a->account_id() == *named_account;
    const bool nb = named_account && b->account_id() == *named_account;
    if (na != nb) return na;
    return a->account_id() < b->account_id();
  });
  return stores;
}

std::vector<model::Event> collect_import_events(std::span<const calendar::Series> series,
                                                std::optional<std::int64_t> account_id,
                                                std::optional<std::int64_t> folder_id) {
  std::vector<model::Event> out;
  out.reserve(series.size());
  for (const auto& s : series) out.push_back(calendar::series_for_event(s, account_id.value_or(0), folder_id.value_or(0)));
  return out;
}

// Compares with the store only: two events in the list that share a uid are both reported as new
// when the store has neither. The answers line up with the events by index.
std::vector<bool> check_event_uids_exist(store::Store& store, std::span<const model::Event> events) {
  std::vector<bool> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(event_uid_exists(store, e.uid).value_or(false));
  return out;
}

std::vector<bool> collect_import_items(store::Store& store, std::span<const model::Contact> contacts) {
  std::vector<bool> out(contacts.size(), false);
  // One reader connection serves the whole list. If none can be had, every contact counts as new.
  auto lease = store.reader_pool().lease();
  if (!lease) return out;
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const auto& c = contacts[i];
    bool has_address = false;
    for (const auto& email : c.emails) {
      if (email.empty()) continue;
      // Set before the lookup and whatever its outcome, so a contact whose addresses match nothing
      // is not compared by name; a shared name alone does not make it a duplicate.
      has_address = true;
      if (store::read_integer(lease->conn(), kContactByEmailSql, email)) {
        out[i] = true;
        break;
      }
    }
    if (!has_address && !c.display_name.empty()) {
      out[i] = store::read_integer(lease->conn(), kContactByNameSql, c.display_name).has_value();
    }
  }
  return out;
}

std::vector<std::string> collect_name_parts(const model::Contact& contact) {
  std::vector<std::string> out;
  if (contact.first_name) out.push_back(*contact.first_name);
  if (contact.last_name) out.push_back(*contact.last_name);
  return out;
}

std::vector<model::Addr> collect_address_pairs(std::span<const std::string> emails) {
  std::vector<model::Addr> out;
  out.reserve(emails.size());
  for (const auto& e : emails) out.push_back(model::Addr{std::nullopt, e});
  return out;
}

// Brackets of either kind are taken off both ends, however many there are, and the rest is
// lower-cased: "<Logo1>" becomes "logo1". Whoever looks a key up has to bring it into the same
// form. Attachments without a content id get no entry.
sanitize::ContentIdMap collect_cid_urls(std::span<const model::MessageAttachment> attachments,
                                        std::int64_t account_id, std::int64_t message_id) {
  sanitize::ContentIdMap out;
  for (const auto& a : attachments) {
    if (!a.content_id) continue;
    std::string_view id = *a.content_id;
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    std::string key(id);
    for (char& ch : key) ch = ascii_lower(ch);
    out.insert_or_assign(std::move(key), model::blob_url(account_id, message_id, a.id));
  }
  return out;
}

// Removes the characters everywhere, not just at the ends: "ab c\r\n d" becomes "abcd". A vertical
// tab is kept.
std::string strip_ascii_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    out += c;
  }
  return out;
}

void extend_id_set(std::unordered_set<std::int64_t>& set, std::span<const std::int64_t> ids) {
  // Only a guess to save rehashing, as some ids may already be present: 5 ids for a set of 100
  // reserve 103 places. The set still grows if the guess is too low, and repeated ids are stored
  // once.
  set.reserve(set.size() + (set.empty() ? ids.size() : (ids.size() + 1) / 2));
  set.insert(ids.begin(), ids.end());
}

// The result cannot be matched to message_ids by index, since ids may be missing from it, and a
// folder appears once for each place found in it, so callers that need distinct folders must
// remove the repeats.
std::vector<std::int64_t> collect_message_folder_ids(store::Store& store,
                                                     std::span<const std::int64_t> message_ids) {
  std::vector<std::int64_t> out;
  auto places = store::message_places(store, message_ids);
  if (!places) return out;
  out.reserve(places->size());
  for (const auto& p : *places) out.push_back(p.folder_id);
  return out;
}

// The pieces point into the caller's text, which must outlive them. "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece, so the result is never empty.
std::vector<std::string_view> split_to_vec(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    // Without a further separator, at is npos and substr takes the whole rest as the last piece.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace morvane::engine
