// StoreOptions: the tuning record that every store copies when it opens. Plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvane::store {

struct StoreOptions {
  // Longest duration of one write batch.
  std::chrono::milliseconds batch_window{50};
  // Every connection's SQLite busy timeout; the writer restores it after a WAL truncation.
  std::chrono::milliseconds busy_timeout{5000};
  // Sizes of the ordinary and the search reader pools (at least 1 is used).
  unsigned readers = 4;
  unsigned search_readers = 2;
  // Page caches in KiB.
  std::int64_t reader_cache_kib = 1024;
  std::int64_t search_reader_cache_kib = 2048;
  // SQLite's process-wide soft heap limit in bytes, applied by the first store that opens;
  // 0 or less leaves SQLite's default.
  std::int64_t soft_heap_limit = 25165824;
  std::int64_t writer_cache_kib = 2048;
  // PRAGMA mmap_size of every connection (0: no memory mapping).
  std::int64_t mmap_size = 0;
  // Most body text bytes indexed per message, and messages per indexing batch.
  unsigned fts_body_max_bytes = 262144;
  unsigned fts_batch = 400;
  // WAL file size above which the writer truncates the log.
  std::uint64_t wal_truncate_bytes = 67108864;
  // Rows between list anchors (at least 16 is used).
  std::uint32_t anchor_gap = 512;
  // How long a unified page waits for each store's reader and rows before leaving it out.
  std::chrono::milliseconds page_read_deadline{250};
  // Whether Store::open starts the maintenance thread.
  bool background = true;
};

}  // namespace morvane::store
