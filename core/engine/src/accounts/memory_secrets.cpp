/*
 * Keeps account passwords in a mutex-guarded in-process map; an unknown account reads as an empty
 * optional, not an error.
 */
#include "morvane/engine/secrets.hpp"

namespace morvane::engine {

model::Result<std::optional<std::string>> MemorySecrets::get(std::int64_t account_id) {
  std::lock_guard lock(mu_);
  auto it = passwords_.find(account_id);
  if (it == passwords_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

model::Result<void> MemorySecrets::set(std::int64_t account_id, std::string_view password) {
  std::lock_guard lock(mu_);
  passwords_.insert_or_assign(account_id, std::string(password));
  return {};
}

model::Result<void> MemorySecrets::remove(std::int64_t account_id) {
  std::lock_guard lock(mu_);
  // Erasing an id without an entry changes nothing, so a repeated remove succeeds too.
  passwords_.erase(account_id);
  return {};
}

}  // namespace morvane::engine
