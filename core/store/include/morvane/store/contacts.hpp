// Contacts of one store: reads on leased readers (no deadline), writes as foreground writer jobs
// (not durable), an optimistic revision check on every update. Blocking calls, any thread but
// the writer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "morvane/model/contact.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct ContactWrite {
  std::int64_t id = 0;
  std::int64_t rev = 0;
};

// The lower-cased filter text: display name, the present name parts, file-as, every address.
std::string contact_search_text(const model::Contact& c);
// file_as, else the display name, else the first address; trimmed and lower-cased.
std::string contact_sort_key(const model::Contact& c);
// One row of the contact select list; the stored JSON wins over the columns when it reads.
DbResult<model::Contact> contact_from_row(const Statement& row, std::int64_t account_id);

model::Result<model::Contact> get_contact(Store& store, std::int64_t id);
model::Result<model::Page<model::Contact>> contacts_page(Store& store, std::optional<std::int64_t> folder_id,
                                                         std::optional<std::string> query, std::uint32_t offset,
                                                         std::uint32_t limit);
model::Result<std::optional<std::filesystem::path>> contact_photo(Store& store, std::int64_t id);
// The part of the contact's server item it does not hold, as the last sync stored it; none when
// there was nothing more (Notfound "contact" without the row).
model::Result<std::optional<std::vector<std::uint8_t>>> contact_server_unread(Store& store, std::int64_t id);
model::Result<std::optional<std::filesystem::path>> contact_photo_by_email(Store& store, std::string_view address);

// Id non-zero: that row (Notfound "contact"); id 0 with a server id: the row of (folder, server
// id) or a new one; else a new row. A present base_rev that differs from the stored rev fails
// with Conflict "contact changed (revision R, edited from B)".
model::Result<ContactWrite> write_upsert_contact(Store& store, const model::Contact& contact,
                                                 std::optional<std::string> server_id);
// Job bodies of the same writes, for jobs that combine them.
model::Result<ContactWrite> upsert_contact_job(Connection& conn, const model::Contact& contact,
                                               const std::optional<std::string>& server_id);
model::Result<void> delete_contact_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                    const std::string& server_id);
model::Result<void> set_contact_photo_job(Connection& conn, const std::string& hash, std::int64_t size,
                                          std::int64_t contact_id);
model::Result<void> write_delete_contact(Store& store, std::int64_t id);
model::Result<void> write_delete_contact_by_server_id(Store& store, std::int64_t folder_id, std::string server_id);
model::Result<void> write_set_contact_photo(Store& store, std::string hash, std::int64_t size, std::int64_t contact_id);
// Writes the bytes as a blob and registers it on the background queue; answers the hash.
model::Result<std::string> store_photo_blob(Store& store, std::span<const std::uint8_t> bytes);

}  // namespace morvane::store
