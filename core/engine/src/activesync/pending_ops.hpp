// The queue of server changes that wait for their folder's next ActiveSync synchronisation
// (flag changes and deletions made locally), kept as JSON text under "pending_ops" in the
// account store's key/value table.
//
// Threading: every function may be called from any thread but blocks (store reads and
// writer jobs): call it from a blocking-pool thread. An append and a removal are each one
// writer job that reads, changes and writes the key, so they never lose each other's work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/store/store.hpp"

#include "lanes/account_runtime.hpp"

namespace morvane::engine {

inline constexpr std::string_view kPendingOpsKey = "pending_ops";

// Read and flag state to set on the server; an absent flag stays as it is.
struct PendingFlags {
  std::int64_t folder = 0;
  std::string server_id;
  std::optional<bool> read;
  std::optional<bool> flagged;
  friend bool operator==(const PendingFlags&, const PendingFlags&) = default;
};

struct PendingDelete {
  std::int64_t folder = 0;
  std::string server_id;
  friend bool operator==(const PendingDelete&, const PendingDelete&) = default;
};

using PendingOp = std::variant<PendingFlags, PendingDelete>;

// The folder the operation belongs to.
std::int64_t pending_op_folder(const PendingOp& op);

// The stored text: [{"Flags":{"folder":…,"server_id":…,"read":…,"flagged":…}},
// {"Delete":{"folder":…,"server_id":…}}], no white space; an empty queue is "[]".
std::string write_pending_ops(std::span<const PendingOp> ops);
// Reads the stored text: each variant's fields as an object (any order, unknown keys skipped)
// or as an array of all its fields in order.
std::expected<std::vector<PendingOp>, model::json::Error> parse_pending_ops(std::string_view text);

// The stored queue; a failed read, no value or a text that does not parse give an empty queue.
std::vector<PendingOp> load_pending_ops(store::Store& store);
// Replaces the stored queue.
model::Result<void> save_pending_ops(store::Store& store, std::span<const PendingOp> ops);
// Appends `ops`, in order, to the stored queue in one writer job. A stored text that does not
// parse is replaced by `ops` alone.
model::Result<void> queue_pending_ops(store::Store& store, std::vector<PendingOp> ops);
// Removes from the stored queue, in one writer job, every entry equal to one of `sent`; the
// rest keep their order. A stored text that does not parse is left as it is.
model::Result<void> remove_sent_pending_ops(store::Store& store, std::vector<PendingOp> sent);

inline std::vector<PendingOp> load_pending_ops(const AccountRuntime& rt) {
  return load_pending_ops(*rt.store);
}
inline model::Result<void> save_pending_ops(const AccountRuntime& rt,
                                            std::span<const PendingOp> ops) {
  return save_pending_ops(*rt.store, ops);
}
inline model::Result<void> queue_pending_ops(const AccountRuntime& rt, std::vector<PendingOp> ops) {
  return queue_pending_ops(*rt.store, std::move(ops));
}
inline model::Result<void> remove_sent_pending_ops(const AccountRuntime& rt,
                                                   std::vector<PendingOp> sent) {
  return remove_sent_pending_ops(*rt.store, std::move(sent));
}

}  // namespace morvane::engine
