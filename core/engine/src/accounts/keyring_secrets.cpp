#include <libsecret/secret.h>

#include <algorithm>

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
    return x;
  }();
  return &s;
}

constexpr const char* kService = "Morvane";

model::AppError keychain_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return model::AppError::make(model::ErrorKind::Io, fmt::format("keychain: {}", text));
}

}  // namespace

std::string keyring_user(std::int64_t account_id) { return fmt::format("account-{}", account_id); }

model::Result<std::optional<std::string>> KeyringSecrets::get(std::int64_t account_id) {
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "user",
                                          user.c_str(), nullptr);
  if (error) {
    if (pw) secret_password_free(pw);
    return std::unexpected(keychain_error(error));
  }
  if (!pw) return std::optional<std::string>();
  std::optional<std::string> out(std::in_place, pw);
  secret_password_free(pw);  // wipes the service's copy
  return out;
}

model::Result<void> KeyringSecrets::set(std::int64_t account_id, std::string_view password) {
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  std::string label = fmt::format("Morvane ({})", user);
  std::string pw(password);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           pw.c_str(), nullptr, &error, "service", kService, "user",
                                           user.c_str(), nullptr);
  std::fill(pw.begin(), pw.end(), '\0');
  if (!ok || error) return std::unexpected(keychain_error(error));
  return {};
}

model::Result<void> KeyringSecrets::remove(std::int64_t account_id) {
  GError* error = nullptr;
  std::string user = keyring_user(account_id);
  // False without an error: nothing was stored, which counts as removed.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "user",
                                   user.c_str(), nullptr);
  if (error) return std::unexpected(keychain_error(error));
  return {};
}

}  // namespace morvane::engine
