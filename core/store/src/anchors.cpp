/*
 * Keeps, per folder and sort order, known pairs of list position and sort key, and shifts the
 * positions as rows come and go instead of reading them again. A writer takes a ticket for each
 * folder it touches before its commit, then hands over the change set, which is logged and raises
 * the folder's generation. A reader gets a generation from wait; lookup and record accept it only
 * while no later commit or change set has overtaken it. Logged changes are folded into an entry's
 * points when that entry is next used.
 */
#include "morvane/store/anchors.hpp"

#include <algorithm>
#include <random>

#include "morvane/store/pages.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {
// message_sort_keys reads these columns by index, 0 to 6, so their order must change together with
// the reads there.
constexpr std::string_view kSortKeysSql =
    "SELECT folder_id, date, from_key, subject_key, size, flagged, importance FROM messages WHERE id = ?1";


// Drawn once per process: a key must hash to the same value for as long as a map holds it.
std::uint64_t hash_seed() {
  static const std::uint64_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull + std::random_device{}();
  return seed;
}

bool before(const SortKey& a, const SortKey& b, model::SortDir dir) { return compare_sort_keys(a, 0, b, 0, dir) < 0; }

// Leaves the points in ascending order with one per position. The sort is stable and unique keeps
// the first of equals, so a point already held wins over one appended later for the same position.
void sort_points(std::vector<AnchorPoint>& points) {
  std::stable_sort(points.begin(), points.end(),
                   [](const AnchorPoint& a, const AnchorPoint& b) { return a.position < b.position; });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const AnchorPoint& a, const AnchorPoint& b) { return a.position == b.position; }),
               points.end());
}

AnchorKey key_of(std::int64_t folder_id, model::Sort sort) {
  return {folder_id, static_cast<std::uint8_t>(sort.field), static_cast<std::uint8_t>(sort.dir)};
}
}  // namespace

// Each key ends in the row's id, so rows with the same date, sender or size still have one fixed
// order and no two rows share a key.
SortKey row_sort_key_for(const RowSortKeys& r, model::SortField field) {
  using F = model::SortField;
  switch (field) {
    case F::Date: return {r.date, r.id};
    case F::From: return {r.from_key, r.date, r.id};
    case F::Subject: return {r.subject_key, r.date, r.id};
    case F::Size: return {r.size, r.id};
    case F::Flag: return {std::int64_t{r.flagged ? 1 : 0}, r.date, r.id};
    case F::Importance: return {r.importance, r.date, r.id};
  }
  return {r.date, r.id};
}

std::size_t Anchors::KeyHash::operator()(const AnchorKey& k) const noexcept {
  std::uint64_t h = hash_seed() ^ static_cast<std::uint64_t>(k.folder_id);
  // The shift keeps the two small values apart: field 2 with dir 1 gives 513, field 1 with dir 2
  // gives 258.
  h = (h ^ (static_cast<std::uint64_t>(k.field) << 8 | k.dir)) * 0x100000001B3ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

Anchors::Anchors(std::shared_ptr<std::atomic<std::uint64_t>> commits) : commits_(std::move(commits)) {}

// Waits until every commit that touched the folder has also been applied here, then returns true
// and the generation to pass to lookup and record; a folder never changed has generation 0. On
// timeout it returns false. The state is checked before the clock, so a wait of zero still gets
// one try.
std::pair<bool, std::uint64_t> Anchors::wait(std::int64_t folder_id, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  for (;;) {
    const std::uint64_t n = commits_->load(std::memory_order_acquire);
    bool unapplied = false;
    if (auto it = pending_.find(folder_id); it != pending_.end()) {
      // A ticket holds the commit count from before its own commit. Ticket 7 with the count still
      // at 7 means nothing was committed since; at 8 a commit has landed and this change set may
      // be part of it, so the points may lag behind the rows.
      unapplied = std::any_of(it->second.begin(), it->second.end(), [&](std::uint64_t t) { return t < n; });
    }
    if (!unapplied) {
      auto g = generations_.find(folder_id);
      return {true, g == generations_.end() ? 0 : g->second};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {false, 0};
    // Short slices: a commit does not notify, only an applied change set does.
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(2)));
  }
}

// The caller holds mu_. The generation alone is not enough: it rises only when a change set is
// applied, so between a commit and that moment the rows are new while the generation is still the
// old one. The tickets cover that gap.
bool Anchors::is_current(std::int64_t folder_id, std::uint64_t generation) const {
  auto g = generations_.find(folder_id);
  if ((g == generations_.end() ? 0 : g->second) != generation) return false;
  const std::uint64_t n = commits_->load(std::memory_order_acquire);
  if (auto it = pending_.find(folder_id); it != pending_.end()) {
    for (auto t : it->second) {
      if (t < n) return false;
    }
  }
  return true;
}

// An empty optional means the generation is out of date and the caller must start again from wait;
// an empty vector means it is valid but no points are known.
std::optional<std::vector<AnchorPoint>> Anchors::lookup(std::int64_t folder_id, model::Sort sort,
                                                        std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!is_current(folder_id, generation)) return std::nullopt;
  ++clock_;
  const AnchorKey key = key_of(folder_id, sort);
  catch_up(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::vector<AnchorPoint>{};
  it->second.last_used = clock_;
  return it->second.points;
}

// Like lookup, but copies at most two points: the last one at or before the position and the first
// one after it. With points at 100, 200 and 300, position 250 gives 200 and 300, position 50 gives
// only 100, and position 300 gives only 300.
std::optional<std::vector<AnchorPoint>> Anchors::lookup_around(std::int64_t folder_id, model::Sort sort,
                                                               std::uint64_t generation, std::int64_t position) {
  std::lock_guard lock(mu_);
  if (!is_current(folder_id, generation)) return std::nullopt;
  ++clock_;
  const AnchorKey key = key_of(folder_id, sort);
  catch_up(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::vector<AnchorPoint>{};
  it->second.last_used = clock_;
  const auto& points = it->second.points;
  auto after = std::upper_bound(points.begin(), points.end(), position,
                                [](std::int64_t v, const AnchorPoint& p) { return v < p.position; });
  auto first = after == points.begin() ? after : std::prev(after);
  auto last = after == points.end() ? after : std::next(after);
  return std::vector<AnchorPoint>(first, last);
}

// Adds points read under the given generation. If the folder has changed since, they are dropped,
// as their positions describe an older list.
void Anchors::record(std::int64_t folder_id, model::Sort sort, std::uint64_t generation,
                     std::vector<AnchorPoint> points) {
  if (points.empty()) return;
  std::lock_guard lock(mu_);
  if (!is_current(folder_id, generation)) return;
  ++clock_;
  const AnchorKey key = key_of(folder_id, sort);
  if (!entries_.contains(key) && entries_.size() >= kMaxEntries) {
    auto lru = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    entries_.erase(lru);
  }
  // Points already held must be brought up to date before the new ones join them: the new ones
  // include the logged changes already and would otherwise be shifted a second time.
  catch_up(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    Entry e;
    // A new entry starts at the end of the log, because its points were read after those changes:
    // base 40 with 3 logged changes gives 43.
    if (auto log = logs_.find(folder_id); log != logs_.end()) e.consumed = log->second.base + log->second.changes.size();
    it = entries_.emplace(key, std::move(e)).first;
  }
  Entry& e = it->second;
  e.last_used = clock_;
  e.points.insert(e.points.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
  sort_points(e.points);
  if (e.points.size() > kMaxPoints) {
    std::vector<AnchorPoint> half;
    half.reserve(e.points.size() / 2);
    // Keeps every second point, so the rest still spread over the whole list: of 9 points, those
    // at indexes 1, 3, 5 and 7 stay.
    for (std::size_t i = 1; i < e.points.size(); i += 2) half.push_back(std::move(e.points[i]));
    e.points = std::move(half);
  }
}

// Folds the folder's logged changes into this entry's points, then drops the changes that no entry
// of the folder needs any more. The caller holds mu_.
void Anchors::catch_up(const AnchorKey& key) {
  auto log_it = logs_.find(key.folder_id);
  if (log_it == logs_.end()) return;
  FolderLog& log = log_it->second;
  const std::uint64_t end = log.base + log.changes.size();
  if (auto it = entries_.find(key); it != entries_.end() && it->second.consumed < end) {
    Entry& e = it->second;
    const auto field = static_cast<model::SortField>(key.field);
    const auto dir = static_cast<model::SortDir>(key.dir);
    std::vector<SortKey> added, removed;
    // `consumed` and `base` count changes since the log began, not vector indexes: with base 40,
    // an entry at 42 starts at index 2.
    const std::size_t from = e.consumed < log.base ? 0 : static_cast<std::size_t>(e.consumed - log.base);
    for (std::size_t i = from; i < log.changes.size(); ++i) {
      SortKey k = row_sort_key_for(log.changes[i].row, field);
      auto& into = log.changes[i].delta > 0 ? added : removed;
      auto& other = log.changes[i].delta > 0 ? removed : added;
      // A row removed and added again under the same key cancels out. Without this its own point
      // would drift down by one, since below a removal at the point's key counts and an addition
      // there does not.
      if (auto same = std::find(other.begin(), other.end(), k); same != other.end()) {
        other.erase(same);
      } else {
        into.push_back(std::move(k));
      }
    }
    auto less = [dir](const SortKey& a, const SortKey& b) { return before(a, b, dir); };
    std::sort(added.begin(), added.end(), less);
    std::sort(removed.begin(), removed.end(), less);
    for (auto& p : e.points) {
      // A point at 100 with three rows added before its key and one removed at or before it moves
      // to 102.
      const auto plus = std::lower_bound(added.begin(), added.end(), p.key, less) - added.begin();
      const auto minus = std::upper_bound(removed.begin(), removed.end(), p.key, less) - removed.begin();
      p.position += plus - minus;
    }
    // A point at position 0 whose own row was removed ends at -1 and is dropped.
    std::erase_if(e.points, [](const AnchorPoint& p) { return p.position < 0; });
    sort_points(e.points);
    e.consumed = end;
  }
  // The entry furthest behind decides what can go: with base 40 and entries at 45 and 43, three
  // changes are dropped and base becomes 43. With no entry left, the whole log goes.
  std::uint64_t low = end;
  bool any = false;
  for (const auto& [k, e] : entries_) {
    if (k.folder_id != key.folder_id) continue;
    low = any ? std::min(low, e.consumed) : e.consumed;
    any = true;
  }
  if (low > log.base) {
    const std::uint64_t drop = std::min<std::uint64_t>(low - log.base, log.changes.size());
    log.changes.erase(log.changes.begin(), log.changes.begin() + static_cast<std::ptrdiff_t>(drop));
    log.base += drop;
  }
}

void Anchors::remove_folder_entries(std::int64_t folder_id) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.folder_id == folder_id; });
}

// Must be called before the commit it stands for; a ticket taken afterwards would equal the new
// count, and readers would not wait for it.
std::uint64_t Anchors::take_ticket(std::int64_t folder_id) {
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = commits_->load(std::memory_order_acquire);
  pending_[folder_id].push_back(ticket);
  return ticket;
}

// Ends what take_ticket began, for each touched folder, whether the changes can be used or not.
// `touched` and `tickets` run in parallel by index.
void Anchors::apply_changes(const AnchorChangeSet& set, bool ok) {
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < set.touched.size(); ++i) {
      const std::int64_t f = set.touched[i];
      const bool has_entry =
          std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.first.folder_id == f; });
      if (has_entry) {
        if (ok) {
          FolderLog& log = logs_[f];
          for (const auto& c : set.changes) {
            if (c.folder_id == f) log.changes.push_back(c);
          }
          // Past this length the entries are given up along with the log, which bounds the memory
          // held for entries that nobody reads.
          if (log.changes.size() > kMaxLog) {
            remove_folder_entries(f);
            logs_.erase(f);
          }
        } else {
          remove_folder_entries(f);
          logs_.erase(f);
        }
      } else if (ok) {
        FolderLog& log = logs_[f];
        const auto mine = std::count_if(set.changes.begin(), set.changes.end(),
                                        [&](const AnchorChange& c) { return c.folder_id == f; });
        // No entry needs these changes, so they are counted but not stored: base 40 with 2 logged
        // and 3 new changes becomes 45.
        log.base += static_cast<std::uint64_t>(mine) + log.changes.size();
        log.changes.clear();
      } else {
        logs_.erase(f);
      }
      // Raised on failure too, so points read before this moment can no longer be recorded.
      ++generations_[f];
      if (i < set.tickets.size()) {
        if (auto p = pending_.find(f); p != pending_.end()) {
          if (auto t = std::find(p->second.begin(), p->second.end(), set.tickets[i]); t != p->second.end()) {
            // Removes one ticket only, as several change sets may hold the same number. A ticket
            // left behind would make later waits on the folder time out once the commit count
            // passed it.
            p->second.erase(t);
          }
          if (p->second.empty()) pending_.erase(p);
        }
      }
    }
  }
  cv_.notify_all();
}

void Anchors::drop_folders(const std::vector<std::int64_t>& folders) {
  std::lock_guard lock(mu_);
  for (auto f : folders) {
    remove_folder_entries(f);
    logs_.erase(f);
    // Raised rather than erased: a folder starting again at 0 could match a generation that a
    // reader still holds.
    ++generations_[f];
    std::erase_if(wanted_, [f](const auto& w) { return w.first == f; });
  }
}

// Queues a request once; a duplicate, or one made while the queue is full, is dropped without
// notice. take_wanted hands them out oldest first.
void Anchors::want(std::int64_t folder_id, model::Sort sort) {
  std::lock_guard lock(mu_);
  if (wanted_.size() >= kMaxWanted) return;
  const std::pair<std::int64_t, model::Sort> w{folder_id, sort};
  if (std::find(wanted_.begin(), wanted_.end(), w) == wanted_.end()) wanted_.push_back(w);
}

std::optional<std::pair<std::int64_t, model::Sort>> Anchors::take_wanted() {
  std::lock_guard lock(mu_);
  if (wanted_.empty()) return std::nullopt;
  auto w = wanted_.front();
  wanted_.erase(wanted_.begin());
  return w;
}

std::size_t Anchors::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Lists each folder once per change set and takes its ticket in the same step, which keeps the two
// vectors aligned. Call it before the commit.
void note_anchor_change(AnchorChangeSet& set, const std::vector<std::int64_t>& folders) {
  for (auto f : folders) {
    if (std::find(set.touched.begin(), set.touched.end(), f) == set.touched.end()) {
      set.touched.push_back(f);
      if (set.anchors) set.tickets.push_back(set.anchors->take_ticket(f));
    }
  }
}

void apply_anchor_changes(const AnchorChangeSet& set, bool ok) {
  if (set.anchors) set.anchors->apply_changes(set, ok);
}

void apply_anchor_changes(std::mutex& slot_mu, std::optional<AnchorChangeSet>& slot, bool ok) {
  std::optional<AnchorChangeSet> set;
  {
    std::lock_guard lock(slot_mu);
    set = std::move(slot);
    // Moving from an optional leaves it engaged, so without the reset a second call would apply an
    // emptied set. The set is applied after slot_mu is released, so the two locks are not held
    // together.
    slot.reset();
  }
  if (set) apply_anchor_changes(*set, ok);
}

model::Result<std::optional<std::pair<std::int64_t, RowSortKeys>>> message_sort_keys(Connection& conn,
                                                                                     std::int64_t message_id) {
  using Row = std::pair<std::int64_t, RowSortKeys>;
  auto row = read_row(
      conn, kSortKeysSql,
      [&](const Statement& s) -> DbResult<Row> {
        auto folder = s.get<std::int64_t>(0);
        auto date = s.get<std::int64_t>(1);
        auto from = s.get<std::string>(2);
        auto subject = s.get<std::string>(3);
        auto size = s.get<std::int64_t>(4);
        auto flagged = s.get<bool>(5);
        auto importance = s.get<std::int64_t>(6);
        // All columns are checked before any is dereferenced; the first one that failed is
        // reported.
        for (const DbError* e : {folder ? nullptr : &folder.error(), date ? nullptr : &date.error(),
                                 from ? nullptr : &from.error(), subject ? nullptr : &subject.error(),
                                 size ? nullptr : &size.error(), flagged ? nullptr : &flagged.error(),
                                 importance ? nullptr : &importance.error()}) {
          if (e) return std::unexpected(*e);
        }
        return Row{*folder, RowSortKeys{std::move(*from), std::move(*subject), message_id, *date, *size,
                                        *importance, *flagged}};
      },
      message_id);
  return mapped(optional_row(std::move(row)));
}

}  // namespace morvane::store
