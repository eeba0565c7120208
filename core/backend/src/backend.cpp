/*
 * Gives four Backend operations default answers: both photo lookups and the account rebuild fail
 * with an error, and the display path of an attachment is its plain path.
 */
#include "morvane/backend/backend.hpp"

#include "morvane/backend/search_stream.hpp"
#include "morvane/runtime/broadcast.hpp"

namespace morvane::backend {

Op<std::filesystem::path> Backend::contact_photo(std::int64_t, std::int64_t) {
  co_return model::fail(model::ErrorKind::Notfound, "photo");
}

Op<std::filesystem::path> Backend::attachment_display_path(std::int64_t account_id, std::int64_t message_id,
                                                           std::int64_t attachment_id) {
  // Passes on the Op of the virtual attachment_path, so an override of that method answers here
  // too.
  return attachment_path(account_id, message_id, attachment_id);
}

Op<std::filesystem::path> Backend::gal_photo(std::string) { co_return model::fail(model::ErrorKind::Notfound, "photo"); }

Op<std::string> Backend::account_rebuild(std::int64_t) {
  co_return model::fail(model::ErrorKind::Invalid, "rebuilding a store is not supported");
}

}  // namespace morvane::backend
