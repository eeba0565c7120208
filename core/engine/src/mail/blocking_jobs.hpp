// Blocking store jobs of the draft operations: the closures that draft_attach hands to a run
// time's blocking pool (run_store). Each owns its inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "morvane/model/compose.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

// A received message's cached attachment copied into the draft under the attachment's own name:
// never inline, no content id.
model::Result<model::DraftAttachment> attach_stored_attachment_job(std::shared_ptr<store::Store> store,
                                                                   std::int64_t draft_id,
                                                                   std::filesystem::path cached_file,
                                                                   std::string mime, std::string name);
// A file copied into the draft with the caller's inline flag and content id.
model::Result<model::DraftAttachment> attach_file_job(std::shared_ptr<store::Store> store, std::int64_t draft_id,
                                                      std::filesystem::path file, std::string mime, bool inline_,
                                                      std::optional<std::string> content_id);

}  // namespace morvane::engine
