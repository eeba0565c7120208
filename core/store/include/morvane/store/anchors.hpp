// What message-write jobs record for the list anchors: the folders a job touches and how each
// changed row's sort keys move. Filled on the writer thread, handed to the caller after the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/store/reads.hpp"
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

class Anchors;

struct AnchorChangeSet {
  std::vector<std::int64_t> touched;  // each folder once, in the order first noted
  std::vector<AnchorChange> changes;
  // The store's anchors (none: nothing is ticketed or applied) and the ticket of each touched folder.
  std::shared_ptr<Anchors> anchors;
  std::vector<std::uint64_t> tickets;
};

// The key of `row` in the order of `field`.
SortKey row_sort_key_for(const RowSortKeys& row, model::SortField field);

struct AnchorKey {
  std::int64_t folder_id = 0;
  std::uint8_t field = 0;
  std::uint8_t dir = 0;
  friend bool operator==(const AnchorKey&, const AnchorKey&) = default;
};

// A row position in a folder order and the key of the row that was there when sampled.
struct AnchorPoint {
  std::int64_t position = 0;
  SortKey key;
  friend bool operator==(const AnchorPoint&, const AnchorPoint&) = default;
};

// Sampled positions of every recently used folder order of one store, kept in step with the
// message writes through per-folder change logs. In memory only.
class Anchors {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxPoints = 8192;
  static constexpr std::size_t kMaxLog = 20000;

  explicit Anchors(std::shared_ptr<std::atomic<std::uint64_t>> commits);

  // (ok, generation): ok is false when a committed change of the folder is still unapplied
  // after `wait`.
  std::pair<bool, std::uint64_t> wait(std::int64_t folder_id, std::chrono::milliseconds wait);
  // None when the state does not match `generation`; otherwise the entry's points (maybe none).
  std::optional<std::vector<AnchorPoint>> lookup(std::int64_t folder_id, model::Sort sort, std::uint64_t generation);
  // As lookup, but only the last point at or before `position` and the one after it.
  std::optional<std::vector<AnchorPoint>> lookup_around(std::int64_t folder_id, model::Sort sort,
                                                        std::uint64_t generation, std::int64_t position);
  void record(std::int64_t folder_id, model::Sort sort, std::uint64_t generation, std::vector<AnchorPoint> points);

  // Called on the writer thread before the job's batch commits.
  std::uint64_t take_ticket(std::int64_t folder_id);
  void apply_changes(const AnchorChangeSet& set, bool ok);
  void drop_folders(const std::vector<std::int64_t>& folders);

  // Folder orders to sample in the background before a page deep in them is asked for (a
  // folder opened at its top); at most kMaxWanted wait, a repeat or one over the bound is
  // ignored. take_wanted gives the oldest.
  static constexpr std::size_t kMaxWanted = 8;
  void want(std::int64_t folder_id, model::Sort sort);
  std::optional<std::pair<std::int64_t, model::Sort>> take_wanted();

  std::size_t entry_count() const;

 private:
  struct KeyHash {
    std::size_t operator()(const AnchorKey& k) const noexcept;
  };
  struct Entry {
    std::vector<AnchorPoint> points;
    std::uint64_t last_used = 0;
    std::uint64_t consumed = 0;
  };
  struct FolderLog {
    std::vector<AnchorChange> changes;
    std::uint64_t base = 0;
  };
  bool is_current(std::int64_t folder_id, std::uint64_t generation) const;
  void catch_up(const AnchorKey& key);
  void remove_folder_entries(std::int64_t folder_id);

  std::shared_ptr<std::atomic<std::uint64_t>> commits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::int64_t, std::uint64_t> generations_;
  std::unordered_map<std::int64_t, std::vector<std::uint64_t>> pending_;
  std::unordered_map<AnchorKey, Entry, KeyHash> entries_;
  std::unordered_map<std::int64_t, FolderLog> logs_;
  std::vector<std::pair<std::int64_t, model::Sort>> wanted_;
  std::uint64_t clock_ = 0;
};

// Registers the folders that are not yet in `set.touched`, each with a ticket when the set has anchors.
void note_anchor_change(AnchorChangeSet& set, const std::vector<std::int64_t>& folders);

// The row's folder and sort columns; none when there is no such row.
model::Result<std::optional<std::pair<std::int64_t, RowSortKeys>>> message_sort_keys(Connection& conn,
                                                                                     std::int64_t message_id);

// Takes the job's set and, when there is one, applies it (ok) or drops the touched folders' anchors.
void apply_anchor_changes(std::mutex& slot_mu, std::optional<AnchorChangeSet>& slot, bool ok);
void apply_anchor_changes(const AnchorChangeSet& set, bool ok);

}  // namespace morvane::store
