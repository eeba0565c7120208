#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "morvane/engine/secrets.hpp"

namespace morvane::engine {

namespace {

// Entries are matched by their attributes alone, so that the same entry is found whatever
// schema name another tool (secret-tool) used.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.morvane.Password";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[2] = {"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

constexpr const char* kService = "Morvane";
constexpr const char* kFolderAttribute = "data-folder";

model::AppError keychain_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return model::AppError::make(model::ErrorKind::Io, fmt::format("keychain: {}", text));
}

model::AppError no_folder() {
  return model::AppError::make(model::ErrorKind::Io, "keychain: the data folder has no id (app.db could not store one)");
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// An entry written before entries carried their data folder: service and user only. The first
// data folder that asks for the account, among those that held it before their id was made,
// claims it, tagging it with its id; from then on no other folder finds it.
model::Result<std::optional<std::string>> claim_untagged(const std::string& user, const std::string& folder) {
  GError* error = nullptr;
  Attributes query(secret_attributes_build(schema(), "service", kService, "user", user.c_str(), nullptr));
  ItemList items(secret_service_search_sync(
      nullptr, schema(), query.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error));
  if (error) return std::unexpected(keychain_error(error));
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    Attributes attrs(secret_item_get_attributes(item));
    if (!attrs || g_hash_table_contains(attrs.get(), kFolderAttribute)) continue;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) continue;  // locked after all: not ours to read
    const gchar* text = secret_value_get_text(value.get());
    if (!text) continue;
    std::optional<std::string> out(std::in_place, text);
    Attributes tagged(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer val = nullptr;
    g_hash_table_iter_init(&it, attrs.get());
    while (g_hash_table_iter_next(&it, &key, &val)) {
      g_hash_table_insert(tagged.get(), g_strdup(static_cast<const char*>(key)), g_strdup(static_cast<const char*>(val)));
    }
    g_hash_table_insert(tagged.get(), g_strdup(kFolderAttribute), g_strdup(folder.c_str()));
    // No schema: the entry keeps the schema name another tool gave it.
    if (!secret_item_set_attributes_sync(item, nullptr, tagged.get(), nullptr, &error) || error) {
      return std::unexpected(keychain_error(error));
    }
    return out;
  }
  return std::optional<std::string>();
}

// A claimed entry keeps the schema name another tool gave it, so a store under this schema
// does not replace it but adds an entry beside it, and a lookup might find either: once the
// store has succeeded, the folder's entries under another schema name go.
model::Result<void> drop_other_schema_entries(const std::string& user, const std::string& folder) {
  GError* error = nullptr;
  Attributes query(secret_attributes_build(schema(), "service", kService, "user", user.c_str(), kFolderAttribute,
                                           folder.c_str(), nullptr));
  ItemList items(secret_service_search_sync(nullptr, schema(), query.get(), SECRET_SEARCH_ALL, nullptr, &error));
  if (error) return std::unexpected(keychain_error(error));
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    gchar* name = secret_item_get_schema_name(item);
    const bool ours = name && std::string_view(name) == schema()->name;
    g_free(name);
    if (ours) continue;
    if (!secret_item_delete_sync(item, nullptr, &error) || error) return std::unexpected(keychain_error(error));
  }
  return {};
}

}  // namespace

std::string keyring_user(std::int64_t account_id) { return fmt::format("account-{}", account_id); }

void KeyringSecrets::use_data_folder(std::string folder_id, std::int64_t untagged_upto) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder_id);
  untagged_upto_ = untagged_upto;
}

std::pair<std::string, std::int64_t> KeyringSecrets::folder() const {
  std::lock_guard lock(mu_);
  return {folder_, untagged_upto_};
}

model::Result<std::optional<std::string>> KeyringSecrets::get(std::int64_t account_id) {
  const auto [folder, untagged_upto] = this->folder();
  if (folder.empty()) return std::unexpected(no_folder());
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "user", user.c_str(),
                                          kFolderAttribute, folder.c_str(), nullptr);
  if (error) {
    if (pw) secret_password_free(pw);
    return std::unexpected(keychain_error(error));
  }
  if (!pw) {
    // An account made after the folder's id cannot own an untagged entry: it is another's.
    if (account_id > untagged_upto) return std::optional<std::string>();
    return claim_untagged(user, folder);
  }
  std::optional<std::string> out(std::in_place, pw);
  secret_password_free(pw);  // wipes the service's copy
  return out;
}

model::Result<void> KeyringSecrets::set(std::int64_t account_id, std::string_view password) {
  const std::string folder = this->folder().first;
  if (folder.empty()) return std::unexpected(no_folder());
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  std::string label = fmt::format("Morvane ({})", user);
  std::string pw(password);
  // Replaces only this folder's entry: an untagged one may be another folder's, not yet claimed.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr,
                                           &error, "service", kService, "user", user.c_str(), kFolderAttribute,
                                           folder.c_str(), nullptr);
  std::fill(pw.begin(), pw.end(), '\0');
  if (!ok || error) return std::unexpected(keychain_error(error));
  return drop_other_schema_entries(user, folder);
}

model::Result<void> KeyringSecrets::remove(std::int64_t account_id) {
  const std::string folder = this->folder().first;
  if (folder.empty()) return std::unexpected(no_folder());
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  // False without an error: nothing was stored, which counts as removed.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "user", user.c_str(),
                                   kFolderAttribute, folder.c_str(), nullptr);
  if (error) return std::unexpected(keychain_error(error));
  return {};
}

}  // namespace morvane::engine
