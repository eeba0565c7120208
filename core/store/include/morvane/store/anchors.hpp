// What message-write jobs record for the list anchors: the folders a job touches and how each
// changed row's sort keys move. Filled on the writer thread, handed to the caller after the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

struct RowSortKeys {
  std::string from_key;
  std::string subject_key;
  std::int64_t id = 0;
  std::int64_t date = 0;
  std::int64_t size = 0;
  std::int64_t importance = 1;
  bool flagged = false;
  friend bool operator==(const RowSortKeys&, const RowSortKeys&) = default;
};

struct AnchorChange {
  RowSortKeys row;
  std::int64_t folder_id = 0;
  std::int64_t delta = 0;  // +1 the row now belongs to the folder with these keys, -1 it left them
  friend bool operator==(const AnchorChange&, const AnchorChange&) = default;
};

struct AnchorChangeSet {
  std::vector<std::int64_t> touched;  // each folder once, in the order first noted
  std::vector<AnchorChange> changes;
};

// Registers the folders that are not yet in `set.touched`.
void note_anchor_change(AnchorChangeSet& set, const std::vector<std::int64_t>& folders);

// The row's folder and sort columns; none when there is no such row.
model::Result<std::optional<std::pair<std::int64_t, RowSortKeys>>> message_sort_keys(Connection& conn,
                                                                                     std::int64_t message_id);

}  // namespace morvane::store
