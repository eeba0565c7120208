#include "morvane/store/writer.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "thread_name.hpp"

namespace morvane::store {

using model::AppError;
using model::ErrorKind;

namespace detail {

DbResult<void> exec_cached(Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto r = (*st)->exec();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

void roll_back_job(Connection& conn) {
  if (exec_cached(conn, "ROLLBACK TO job")) (void)exec_cached(conn, "RELEASE job");
}

// Both queues under one lock, so the writer can wait on the two at once.
struct WriterShared {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<WriteJob> foreground;
  std::deque<WriteJob> background;
  bool foreground_closed = false;
  bool background_closed = false;
  bool ended = false;  // the writer thread has left its loop

  // Foreground first; blocks while both queues are empty and one is still open.
  bool wait_next(WriteJob& out, bool& from_foreground) {
    std::unique_lock lock(mu);
    wake.wait(lock, [&] {
      return !foreground.empty() || !background.empty() || (foreground_closed && background_closed);
    });
    return pop_locked(out, from_foreground);
  }

  // With foreground_only, a waiting background job is left where it is.
  bool try_next(WriteJob& out, bool foreground_only, bool& from_foreground) {
    std::lock_guard lock(mu);
    if (foreground_only && foreground.empty()) return false;
    return pop_locked(out, from_foreground);
  }

  bool pop_locked(WriteJob& out, bool& from_foreground) {
    from_foreground = !foreground.empty();
    auto& q = from_foreground ? foreground : background;
    if (q.empty()) return false;
    out = std::move(q.front());
    q.pop_front();
    return true;
  }
};

}  // namespace detail

namespace {

struct WriterLoop {
  Connection conn;
  std::shared_ptr<detail::WriterShared> shared;
  std::chrono::milliseconds batch_window;
  Counter commits;
  std::uint64_t wal_truncate_bytes;
  std::chrono::milliseconds busy_timeout;
  std::optional<std::filesystem::path> wal_path;

  void run() {
    if (auto name = conn.db_filename()) wal_path = std::filesystem::path(*name + "-wal");
    std::optional<WriteJob> held;
    for (;;) {
      WriteJob first;
      bool foreground = false;
      if (held) {
        first = std::move(*held);
        held.reset();  // durable: it runs alone, whatever its queue
      } else if (!shared->wait_next(first, foreground)) {
        break;
      }
      run_batch(std::move(first), foreground, held);
    }
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
    std::lock_guard lock(shared->mu);
    shared->ended = true;
  }

  // `held` takes a durable job met in the batch: it runs next, alone.
  void run_batch(WriteJob first, bool foreground, std::optional<WriteJob>& held) {
    const bool durable = first.durable;
    if (durable) (void)conn.exec("PRAGMA synchronous=FULL");
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) {
      if (durable) (void)conn.exec("PRAGMA synchronous=NORMAL");
      first.job->fail(map_sql_error(r.error()));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<JobReply>> replies;
    replies.push_back(first.job->run(conn));
    first.job.reset();
    bool aborted = conn.is_autocommit();

    if (!aborted && !durable) {
      // Once a foreground job is in, its answer waits for the commit: the batch then takes
      // only foreground jobs and ends when none waits.
      bool has_foreground = foreground;
      for (;;) {
        if (std::chrono::steady_clock::now() - start >= batch_window) break;
        WriteJob next;
        bool from_foreground = false;
        if (!shared->try_next(next, has_foreground, from_foreground)) break;
        has_foreground = has_foreground || from_foreground;
        if (next.durable) {
          held = std::move(next);
          break;
        }
        replies.push_back(next.job->run(conn));
        next.job.reset();
        if (conn.is_autocommit()) {
          aborted = true;
          break;
        }
      }
    }

    std::optional<AppError> outcome;
    if (aborted) {
      outcome = AppError::make(ErrorKind::Io,
                               "transaction aborted by SQLite (disk full or I/O error); batch rolled back");
    } else if (auto r = conn.exec("COMMIT"); r) {
      commits->fetch_add(1, std::memory_order_acq_rel);
    } else {
      (void)conn.exec("ROLLBACK");
      outcome = map_sql_error(r.error());
    }
    if (durable) (void)conn.exec("PRAGMA synchronous=NORMAL");

    for (auto& reply : replies) reply->deliver(outcome ? &*outcome : nullptr);
    replies.clear();
    truncate_log_if_large();
  }

  void truncate_log_if_large() {
    if (!wal_path) return;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*wal_path, ec);
    if (ec || size <= wal_truncate_bytes) return;
    (void)conn.set_busy_timeout(std::chrono::seconds(1));
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)conn.set_busy_timeout(busy_timeout);
  }
};

}  // namespace

model::Result<Writer> Writer::spawn(Connection conn, std::string thread_name,
                                    std::chrono::milliseconds batch_window,
                                    std::uint64_t wal_truncate_bytes,
                                    std::chrono::milliseconds busy_timeout) {
  Writer w;
  w.shared_ = std::make_shared<detail::WriterShared>();
  w.pending_foreground_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  w.commits_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto loop = std::make_unique<WriterLoop>(WriterLoop{std::move(conn), w.shared_, batch_window,
                                                      w.commits_, wal_truncate_bytes, busy_timeout,
                                                      std::nullopt});
  try {
    w.thread_ = std::thread([loop = std::move(loop), name = std::move(thread_name)]() mutable {
      set_current_thread_name(name);
      loop->run();
      loop.reset();  // closes the connection on this thread
    });
  } catch (const std::system_error&) {
    return std::unexpected(AppError::make(ErrorKind::Io, "spawn writer thread"));
  }
  return w;
}

Writer::Writer(Writer&& other) noexcept
    : shared_(std::move(other.shared_)),
      pending_foreground_(std::move(other.pending_foreground_)),
      commits_(std::move(other.commits_)),
      thread_(std::move(other.thread_)) {}

Writer::~Writer() { close(); }

void Writer::enqueue(WriteQueue queue, WriteJob job) {
  if (!shared_) return;  // dropped: the receiver sees a closed channel
  {
    std::lock_guard lock(shared_->mu);
    const bool closed = queue == WriteQueue::Foreground ? shared_->foreground_closed
                                                        : shared_->background_closed;
    if (!closed && !shared_->ended) {
      (queue == WriteQueue::Foreground ? shared_->foreground : shared_->background).push_back(std::move(job));
      job.job = nullptr;
    }
  }
  shared_->wake.notify_one();
  // A job still held here was refused; it is dropped outside the lock.
}

void Writer::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->foreground_closed = true;
  }
  shared_->wake.notify_one();
  {
    std::lock_guard lock(shared_->mu);
    shared_->background_closed = true;
  }
  shared_->wake.notify_one();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace morvane::store
