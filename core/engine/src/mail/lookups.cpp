// Look-ups for the compose window and the photo URLs: recipient suggestions from the stored
// contacts, a stored contact's photo, and the photo of any address (a contact's, else the
// organisation directory's picture, cached per account).
#include <fmt/format.h>

#include <unordered_set>

#include "morvane/eas/contact.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/folders.hpp"

#include "activesync/eas_lists.hpp"
#include "activesync/sync_apply.hpp"
#include "engine_utils.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "mail/mail_changes.hpp"
#include "record_utils.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using eas::Element;
using model::AppError;
using model::Result;

namespace {

constexpr std::string_view kTarget = "engine";
// These sit on code page 15, unlike the page 20 tags of the same names in lane_jobs.cpp, so the
// two sets are not interchangeable.
constexpr eas::Tag kStatus{15, 0x0C}, kResponse{15, 0x0D}, kStore{15, 0x07};

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives a view into the argument, valid only as long as that text lives. For " a b \n" the first
// kept index is 1 and the last 3, so the length is 3 and "a b" remains; text of nothing but white
// space gives an empty view.
std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// One directory Search for the address's picture (the caller holds a server-request permit);
// the picture's bytes, or none.
asio::awaitable<eas::EasResult<std::optional<eas::Bytes>>> gal_search(AccountRuntime& rt, const std::string& address) {
  // Three layers to unwrap: *answer is the outcome of the command, **answer the document that may
  // be absent, and ***answer its root element.
  std::optional<eas::EasResult<std::optional<Element>>> answer;
  answer = co_await rt.eas->command_with_provisioning("Search", gal_photo_request(address), eas::RequestOptions{});
  if (!*answer) co_return eas::eas_fail(std::move(answer->error()));
  if (!**answer) co_return eas::eas_fail(eas::EasError::protocol("empty Search response"));
  const Element& root = ***answer;
  // No Status or 1 means success, and 142 to 144 ask for provisioning. It is applied to the root
  // and again to the Store, since either can carry a failure.
  auto bad_status = [](std::optional<std::uint32_t> s) -> std::optional<eas::EasError> {
    if (!s || *s == 1) return std::nullopt;
    if (*s >= 142 && *s <= 144) return eas::EasError(eas::EasError::ProvisionRequired{});
    return eas::EasError::status("Search", *s);
  };
  if (auto e = bad_status(root.child_u32(kStatus))) co_return eas::eas_fail(std::move(*e));
  const Element* store_el = root.find_path({kResponse, kStore});
  if (!store_el) co_return eas::eas_fail(eas::EasError::protocol("Search has no Store"));
  if (auto e = bad_status(store_el->child_u32(kStatus))) co_return eas::eas_fail(std::move(*e));
  // One entry per search hit, holding copies of its child elements; nodes that are not elements
  // are left out.
  std::vector<std::vector<Element>> entries;
  for (const auto& hit : collect_search_results(*store_el)) {
    auto& entry = entries.emplace_back();
    for (const auto& node : hit.properties.children) {
      if (const Element* e = node.element()) entry.push_back(*e);
    }
  }
  co_return eas::gal_photo_from_search(entries, address);
}

}  // namespace

// Goes through the stores in the order recipient_store_order gives and stops once enough addresses
// are found. A limit of 0 is treated as 1.
backend::Op<std::vector<model::RecipientSuggestion>> Engine::recipients_suggest(model::RecipientsSuggestReq req) {
  const std::uint32_t n = req.limit == 0 ? 1 : req.limit;
  std::vector<model::RecipientSuggestion> out;
  std::unordered_set<std::string> seen;
  for (const auto& store : recipient_store_order(stores_->all(), req.account_id)) {
    if (out.size() >= n) break;
    auto page = store::contacts_page(*store, std::nullopt, req.query, 0, n);
    if (!page) co_return model::fail(std::move(page.error()));
    for (const auto& contact : page->items) {
      for (const auto& email : contact.emails) {
        // Addresses that differ only in ASCII case count as one. The first found wins, with its
        // own spelling, name and account.
        if (!seen.insert(ascii_lower(email)).second) continue;
        out.push_back({model::Addr::make(contact.display_name, email), model::SuggestionSource::Contact,
                       store->account_id()});
      }
    }
  }
  // The limit is checked between stores only, and a contact may have several addresses. With a
  // limit of 5 and 4 found, a store that adds 3 makes 7, cut here to 5.
  if (out.size() > n) out.resize(n);
  co_return out;
}

backend::Op<std::filesystem::path> Engine::contact_photo(std::int64_t account_id, std::int64_t contact_id) {
  auto rt = runtime(account_id);
  if (!rt) co_return model::fail(std::move(rt.error()));
  auto path = store::contact_photo(*(*rt)->store, contact_id);
  // A failed read and a contact without a photo give the caller the same not-found error.
  if (!path || !*path) co_return model::fail(AppError::not_found("photo"));
  co_return **path;
}

// Tries the stored contacts of every account first, which needs no server, then asks the directory
// of each account selected for the domain, one after another, until one yields a picture.
backend::Op<std::filesystem::path> Engine::gal_photo(std::string email) {
  const std::string address = ascii_lower(trim_space(email));
  const auto at = address.rfind('@');
  if (at == std::string::npos || at + 1 == address.size())
    co_return model::fail(AppError::invalid("not an email address"));
  const std::string domain = address.substr(at + 1);

  for (const auto& rt : runtimes()) {
    auto path = store::contact_photo_by_email(*rt->store, address);
    if (!path) co_return model::fail(std::move(path.error()));
    if (*path) co_return **path;
  }
  auto rows = stores_->app_db().list_accounts();
  if (!rows) co_return model::fail(std::move(rows.error()));
  const auto ids = collect_gal_entries(collect_accounts_in_place(std::move(*rows)), domain);
  // The value under this key is either the hash of a stored picture or "none:" with the time in
  // milliseconds of a search that found nothing.
  const std::string key = "galphoto:" + address;
  for (const auto& rt : filter_runtimes_by_account(runtimes(), ids)) {
    auto cached = cached_gal_photo(*rt, address, now_ms());
    if (auto* hit = std::get_if<GalPhotoCached>(&cached)) co_return hit->path;
    if (std::holds_alternative<GalPhotoKnownMissing>(cached)) continue;

    // Held to the end of this pass of the loop, past the store write, so that a request waiting
    // for it can find the result in the cache.
    auto permit = co_await photo_lookup_.acquire();
    if (!permit) co_return model::fail(AppError::cancelled());
    // Another request may have looked the address up while this one waited.
    cached = cached_gal_photo(*rt, address, now_ms());
    if (auto* hit = std::get_if<GalPhotoCached>(&cached)) co_return hit->path;
    if (std::holds_alternative<GalPhotoKnownMissing>(cached)) continue;

    std::optional<eas::EasResult<std::optional<eas::Bytes>>> picture;
    {
      // The inner block gives the server permit back before the picture is stored, so other
      // requests of the account need not wait for the disk.
      auto server = co_await rt->request_permits.acquire();
      if (!server) co_return model::fail(AppError::cancelled());
      picture = co_await gal_search(*rt, address);
    }
    // A failed search is traced but not recorded, so a later call asks this account again; the
    // next account still gets its turn.
    if (!*picture) {
      runtime::trace(runtime::TraceLevel::Info, kTarget,
                     fmt::format("GAL photo lookup: {}", picture->error().to_string()),
                     {{"account", std::to_string(rt->account_id)}});
      continue;
    }
    if (!**picture) {
      if (auto r = store::kv_set(*rt->store, key, fmt::format("none:{}", now_ms())); !r)
        co_return model::fail(std::move(r.error()));
      continue;
    }
    auto hash = store::store_photo_blob(*rt->store, ***picture);
    if (!hash) co_return model::fail(std::move(hash.error()));
    if (auto r = store::kv_set(*rt->store, key, *hash); !r) co_return model::fail(std::move(r.error()));
    // Reading the cache back turns the stored hash into a path; without a hit the loop goes on to
    // the next account.
    cached = cached_gal_photo(*rt, address, now_ms());
    if (auto* hit = std::get_if<GalPhotoCached>(&cached)) co_return hit->path;
  }
  co_return model::fail(AppError::not_found("photo"));
}

}  // namespace morvane::engine
