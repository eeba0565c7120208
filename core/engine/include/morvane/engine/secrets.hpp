// SecretStore: where account passwords live, never in the databases. One entry per account
// id. MemorySecrets keeps them in this process only; KeyringSecrets keeps them in the desktop's
// Secret Service (libsecret) under the attributes service "Morvane", user "account-{id}" and
// data-folder (the data folder's id from app.db), so that two data folders of one user, whose
// account ids repeat, never see each other's entries. An entry from before the data-folder
// attribute (service and user only) is still found, and then tagged with this folder's id, but
// only for an account the folder already held when its app.db was given its id: a folder made
// since never held such entries, so an untagged one there is another folder's.
//
// `get` tells "no password stored" (absent) from a store that fails (an error); `remove` of an
// entry that does not exist succeeds. Every implementation is safe to call from any thread;
// KeyringSecrets calls the Secret Service synchronously on the caller's thread (a short D-Bus
// round trip: keep it off the run times' threads).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/model/error.hpp"

namespace morvane::engine {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual model::Result<std::optional<std::string>> get(std::int64_t account_id) = 0;
  // Stores the password, replacing an earlier one.
  virtual model::Result<void> set(std::int64_t account_id, std::string_view password) = 0;
  virtual model::Result<void> remove(std::int64_t account_id) = 0;
  // The data folder whose entries this store serves, and the highest account id that may take
  // an entry from before entries carried the folder (AppDb::untagged_keyring_upto); the engine
  // sets them once at its start, before the first entry is read.
  virtual void use_data_folder(std::string folder_id, std::int64_t untagged_upto) {
    (void)folder_id;
    (void)untagged_upto;
  }
};

// Never fails; empty when made, gone with the process.
class MemorySecrets final : public SecretStore {
 public:
  model::Result<std::optional<std::string>> get(std::int64_t account_id) override;
  model::Result<void> set(std::int64_t account_id, std::string_view password) override;
  model::Result<void> remove(std::int64_t account_id) override;

 private:
  std::mutex mu_;
  std::map<std::int64_t, std::string> passwords_;
};

// Failures of the Secret Service (no session bus, a locked collection, a refused prompt) are
// {Io, "keychain: {the service's text}"}.
class KeyringSecrets final : public SecretStore {
 public:
  model::Result<std::optional<std::string>> get(std::int64_t account_id) override;
  model::Result<void> set(std::int64_t account_id, std::string_view password) override;
  model::Result<void> remove(std::int64_t account_id) override;
  void use_data_folder(std::string folder_id, std::int64_t untagged_upto) override;

 private:
  std::pair<std::string, std::int64_t> folder() const;
  mutable std::mutex mu_;
  std::string folder_;           // under mu_
  std::int64_t untagged_upto_ = 0;  // under mu_
};

// "account-{id}", the user attribute of an account's entry.
std::string keyring_user(std::int64_t account_id);

}  // namespace morvane::engine
