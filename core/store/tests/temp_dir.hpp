// Store test helpers: a private temporary folder, and options for a store the test drives alone.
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

}  // namespace morvane::store::testing
