// Store test helpers: a private temporary folder, options for a store the test drives alone, and
// the recount for rows a fixture inserts with SQL of its own.
#pragma once

#include "morvane/store/options.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::store::testing {

using morvane::testing::TempDir;

// Options for a store whose test drives every write itself: no maintenance thread, so no
// background indexing or upkeep runs beside the test's own jobs.
inline StoreOptions without_maintenance() {
  StoreOptions o;
  o.background = false;
  return o;
}

// The store raises a folder's counts where it inserts a message; rows a fixture inserts itself
// count once this has run.
inline constexpr const char* kRecountFolders =
    "UPDATE folder_counts SET total = (SELECT count(*) FROM messages m WHERE m.folder_id = folder_counts.folder_id), "
    "unread = (SELECT count(*) FROM messages m WHERE m.folder_id = folder_counts.folder_id AND m.read = 0)";

}  // namespace morvane::store::testing
