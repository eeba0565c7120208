// The calendar range job: the events of [start, end) over a list of stores, with every
// recurring series expanded, answered from each store's cached instance window. A request the
// window does not cover is answered from the series' expansion, and the cache write follows as
// a writer job nobody waits for. A store keeps its last answer from the window, and gives it
// again to the same request while its events and window stay as they were. CPU-heavy and blocking: run it on the CPU pool
// (Lanes::run_cpu).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "morvane/model/calendar.hpp"
#include "morvane/model/error.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine {

// The window is padded by this much on both sides of a request (56 days).
inline constexpr std::int64_t kInstanceCachePad = 4'838'400'000;
// Occurrences expanded per series and range.
inline constexpr std::size_t kMaxOccurrences = 10'000;
// The longest cached answer a store remembers for a repeated request.
inline constexpr std::size_t kMemoMaxEvents = 50'000;

// Events of the folder (every folder when absent) overlapping [start, end) from each store in
// list order, sorted by start (stable); both ways give the same rows, fields and order. A store
// read error fails the whole; a failed cache write is traced and fails nothing. A writer job
// queued on a store after this returns runs after its cache write. Series texts that do not
// parse are left out. A repeated answer of a single store shares the kept events.
model::Result<model::EventList> calendar_range_job(std::optional<std::int64_t> folder,
                                                   std::vector<std::shared_ptr<store::Store>> stores,
                                                   std::int64_t start, std::int64_t end);

}  // namespace morvane::engine
