/*
 * Copies a file into a draft with one synchronous store call, either as a plain named attachment
 * or with the caller's inline flag and content id, and returns the store's result unchanged.
 */
#include "mail/blocking_jobs.hpp"

#include "morvane/store/drafts.hpp"

namespace morvane::engine {

model::Result<model::DraftAttachment> attach_stored_attachment_job(std::shared_ptr<store::Store> store,
                                                                   std::int64_t draft_id,
                                                                   std::filesystem::path cached_file,
                                                                   std::string mime, std::string name) {
  // The by-value shared_ptr keeps the store alive until this call returns.
  return store::add_draft_attachment(*store, draft_id, cached_file, std::move(mime), false, std::nullopt,
                                     std::move(name));
}

model::Result<model::DraftAttachment> attach_file_job(std::shared_ptr<store::Store> store, std::int64_t draft_id,
                                                      std::filesystem::path file, std::string mime, bool inline_,
                                                      std::optional<std::string> content_id) {
  // No name is passed, unlike the job above, so the store call's own default applies.
  return store::add_draft_attachment(*store, draft_id, file, std::move(mime), inline_, std::move(content_id));
}

}  // namespace morvane::engine
