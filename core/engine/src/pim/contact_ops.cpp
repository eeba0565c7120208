// The contacts view's operations. The three writes go to the server first, in a Sync round of
// the contact's folder, and touch the row only once the server took the change; listing reads
// the local stores only.
#include <fmt/format.h>

#include <algorithm>

#include "morvane/eas/contact.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/sortkey.hpp"

#include "activesync/item_push.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "pim/pim_blocking.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

namespace {

using model::Contact;
using model::Page;
using model::Result;

struct Target {
  std::shared_ptr<store::Store> store;
  std::optional<std::int64_t> folder_id;
};

Result<std::vector<Target>> page_targets(const store::Stores& stores, const model::ContactsPageReq& req) {
  std::vector<Target> out;
  if (!req.folder_ids.empty()) {
    for (const model::FolderRef& ref : req.folder_ids) {
      if (auto st = stores.get(ref.account_id)) out.push_back({std::move(*st), ref.folder_id});
    }
    return out;
  }
  if (req.account_id) {
    auto st = stores.get(*req.account_id);
    if (!st) return std::unexpected(st.error());
    out.push_back({std::move(*st), req.folder_id});
    return out;
  }
  for (auto& st : stores.all()) out.push_back({std::move(st), std::nullopt});
  return out;
}

const std::string kChangedElsewhere = "this contact was changed elsewhere since you opened it";

// Several targets cannot be paged in SQL together: each gives its first offset + limit rows,
// and the merged, re-sorted list is cut once.
std::vector<Contact> merge_contact_rows(std::vector<Contact> rows, std::uint32_t offset, std::uint32_t limit) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Contact& c = rows[i];
    keys.emplace_back(store::unicode_lower(c.file_as ? *c.file_as : c.display_name), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Contact> out;
  for (std::size_t k = offset; k < keys.size() && out.size() < limit; ++k) out.push_back(std::move(rows[keys[k].second]));
  return out;
}

}  // namespace

backend::Op<Page<Contact>> Engine::contacts_page(model::ContactsPageReq req) {
  auto targets = page_targets(*stores_, req);
  if (!targets) co_return std::unexpected(targets.error());
  if (targets->size() == 1) {
    const Target& t = targets->front();
    co_return co_await pim::blocking(
        *this, [&] { return store::contacts_page(*t.store, t.folder_id, req.query, req.offset, req.limit); });
  }
  const std::uint32_t each = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{req.offset} + req.limit, std::numeric_limits<std::uint32_t>::max()));
  std::vector<Contact> rows;
  std::uint64_t total = 0;
  for (const Target& t : *targets) {
    auto page = co_await pim::blocking(
        *this, [&] { return store::contacts_page(*t.store, t.folder_id, req.query, 0, each); });
    if (!page) co_return std::unexpected(page.error());
    total += page->total;
    for (Contact& c : page->items) rows.push_back(std::move(c));
  }
  Page<Contact> out;
  out.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  out.items = merge_contact_rows(std::move(rows), req.offset, req.limit);
  co_return out;
}

backend::Op<Contact> Engine::contact_create(Contact c) {
  auto rt = runtime(c.account_id);
  if (!rt) co_return std::unexpected(rt.error());
  // A new contact: whatever id and base the caller sent would name some other row.
  c.id = 0;
  c.base_rev.reset();
  std::vector<eas::SyncCommand> add;
  add.push_back({eas::SyncCommand::Add{fmt::format("c{}", now_ms()), eas::contact_to_eas(c)}});
  auto pushing = push_item_change(shared_from_this(), *rt, c.folder_id, std::move(add));
  auto server_id = co_await std::move(pushing);
  if (!server_id) co_return std::unexpected(server_id.error());
  store::Store& st = *(*rt)->store;
  auto written = co_await pim::blocking(*this, [&] { return store::write_upsert_contact(st, c, *server_id); });
  if (!written) co_return std::unexpected(written.error());
  co_return co_await pim::blocking(*this, [&] { return store::get_contact(st, written->id); });
}

backend::Op<Contact> Engine::contact_update(Contact c) {
  auto rt = runtime(c.account_id);
  if (!rt) co_return std::unexpected(rt.error());
  store::Store& st = *(*rt)->store;
  auto ref = co_await pim::blocking(*this, [&] { return contact_server_ref(st, c.id); });
  if (!ref) co_return std::unexpected(ref.error());
  if (c.base_rev) {
    auto stored = co_await pim::blocking(*this, [&] { return store::get_contact(st, c.id); });
    if (!stored) co_return std::unexpected(stored.error());
    if (stored->rev != *c.base_rev) co_return model::fail(model::ErrorKind::Conflict, kChangedElsewhere);
  }
  // The change goes to the folder the contact is in; the row stays there with it.
  c.folder_id = ref->folder_id;
  if (ref->server_id) {
    auto data = co_await pim::blocking(*this, [&] { return contact_change_data(st, c.id, c); });
    if (!data) co_return std::unexpected(data.error());
    std::vector<eas::SyncCommand> change;
    change.push_back({eas::SyncCommand::Change{*ref->server_id, std::move(*data)}});
    auto pushing = push_item_change(shared_from_this(), *rt, ref->folder_id, std::move(change));
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return std::unexpected(pushed.error());
    // The server holds this edit now. A push that had to start the folder over has stored the
    // row again as the server held it before, under a new revision: the edit goes on top.
    if (c.base_rev) {
      auto now = co_await pim::blocking(*this, [&] { return store::get_contact(st, c.id); });
      if (!now) co_return std::unexpected(now.error());
      c.base_rev = now->rev;
    }
  }
  auto written = co_await pim::blocking(*this, [&] { return store::write_upsert_contact(st, c, ref->server_id); });
  if (!written) co_return std::unexpected(written.error());
  co_return co_await pim::blocking(*this, [&] { return store::get_contact(st, written->id); });
}

backend::Op<void> Engine::contact_delete(std::int64_t account_id, std::int64_t id) {
  auto rt = runtime(account_id);
  if (!rt) co_return std::unexpected(rt.error());
  store::Store& st = *(*rt)->store;
  auto ref = co_await pim::blocking(*this, [&] { return contact_server_ref(st, id); });
  if (!ref) co_return std::unexpected(ref.error());
  if (ref->server_id) {
    std::vector<eas::SyncCommand> del;
    del.push_back({eas::SyncCommand::Delete{*ref->server_id}});
    auto pushing = push_item_change(shared_from_this(), *rt, ref->folder_id, std::move(del));
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return std::unexpected(pushed.error());
  }
  co_return co_await pim::blocking(*this, [&] { return store::write_delete_contact(st, id); });
}

}  // namespace morvane::engine
