#include "morvane/store/writer.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "morvane/store/open.hpp"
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

// Jobs taken from one queue in one go, run from the front.
struct JobGroup {
  std::vector<WriteJob> jobs;
  std::size_t next = 0;
  bool foreground = false;

  bool empty() const { return next == jobs.size(); }
  WriteJob& front() { return jobs[next]; }
  WriteJob pop() { return std::move(jobs[next++]); }
};

// Both queues under one lock, so the writer can wait on the two at once.
struct WriterShared {
  // The writer takes up to this many jobs per lock; fewer when a durable job comes next.
  static constexpr std::size_t kGroup = 64;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<WriteJob> foreground;
  std::deque<WriteJob> background;
  bool foreground_closed = false;
  bool background_closed = false;
  bool ended = false;  // the writer thread has left its loop
  // foreground.size(), readable without the lock: the writer looks at it between the jobs of a
  // background group it has taken.
  alignas(64) std::atomic<std::size_t> foreground_waiting{0};

  // Foreground first; blocks while both queues are empty and one is still open.
  bool wait_take(JobGroup& out) {
    std::unique_lock lock(mu);
    wake.wait(lock, [&] {
      return !foreground.empty() || !background.empty() || (foreground_closed && background_closed);
    });
    return take_locked(out, false);
  }

  // With foreground_only, waiting background jobs are left where they are.
  bool try_take(JobGroup& out, bool foreground_only) {
    std::lock_guard lock(mu);
    return take_locked(out, foreground_only);
  }

  // Jobs taken and not run go back to the front of their queue, in their order.
  void put_back(JobGroup& group) {
    {
      std::lock_guard lock(mu);
      auto& q = group.foreground ? foreground : background;
      q.insert(q.begin(), std::make_move_iterator(group.jobs.begin() + static_cast<std::ptrdiff_t>(group.next)),
               std::make_move_iterator(group.jobs.end()));
      foreground_waiting.store(foreground.size(), std::memory_order_release);
    }
    group.jobs.clear();
    group.next = 0;
  }

  // A durable job is taken alone; other jobs up to kGroup, stopping before a durable one.
  bool take_locked(JobGroup& out, bool foreground_only) {
    out.jobs.clear();
    out.next = 0;
    out.foreground = !foreground.empty();
    if (foreground_only && !out.foreground) return false;
    auto& q = out.foreground ? foreground : background;
    if (q.empty()) return false;
    do {
      out.jobs.push_back(std::move(q.front()));
      q.pop_front();
    } while (!out.jobs.front().durable && out.jobs.size() < kGroup && !q.empty() && !q.front().durable);
    if (out.foreground) foreground_waiting.store(foreground.size(), std::memory_order_release);
    return true;
  }

  void push(WriteQueue queue, WriteJob& job) {
    if (queue == WriteQueue::Background) {
      background.push_back(std::move(job));
      return;
    }
    foreground.push_back(std::move(job));
    foreground_waiting.store(foreground.size(), std::memory_order_release);
  }
};

}  // namespace detail

namespace {

// Passive checkpoints on a thread and connection of their own, asked for after a commit that
// leaves at least the writer connection's wal_autocheckpoint frames in the log: copying the log
// into the database then no longer holds up the writer's next batch.
struct Checkpointer {
  int frames = 0;
  std::mutex mu;
  std::condition_variable wake;
  bool wanted = false;
  bool stopping = false;
  std::thread thread;

  // Takes over the checkpoints of `writer`, unless it checkpoints never or no thread can start.
  // "store-writer-1" checkpoints on "store-wal-1".
  void start(Connection& writer, std::filesystem::path db_path, std::string name) {
    auto limit = writer.query_int("PRAGMA wal_autocheckpoint");
    if (!limit || *limit <= 0) return;
    frames = static_cast<int>(*limit);
    if (auto at = name.find("writer"); at != std::string::npos) {
      name.replace(at, 6, "wal");
    } else {
      name += "-wal";
    }
    try {
      thread = std::thread([this, db_path = std::move(db_path), name = std::move(name)] { loop(db_path, name); });
    } catch (const std::system_error&) {
      return;
    }
    sqlite3_wal_hook(writer.raw(), &Checkpointer::on_commit, this);
  }

  void loop(const std::filesystem::path& db_path, const std::string& name) {
    set_current_thread_name(name);
    std::optional<Connection> conn;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return wanted || stopping; });
      if (stopping) break;
      wanted = false;
      lock.unlock();
      if (!conn) {
        // A read first, so the connection knows the database is in WAL mode.
        auto c = open_connection(db_path);
        if (c && c->query_int("PRAGMA user_version")) conn.emplace(std::move(*c));
      }
      // A failed or partial checkpoint is taken up again after a later commit.
      if (conn) (void)sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  // Replaces the connection's own checkpoint after commits (wal_autocheckpoint).
  static int on_commit(void* self, sqlite3*, const char*, int in_log) {
    auto* c = static_cast<Checkpointer*>(self);
    if (in_log >= c->frames) {
      {
        std::lock_guard lock(c->mu);
        c->wanted = true;
      }
      c->wake.notify_one();
    }
    return SQLITE_OK;
  }

  void stop(Connection& writer) {
    if (!thread.joinable()) return;
    sqlite3_wal_hook(writer.raw(), nullptr, nullptr);
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }
};

struct WriterLoop {
  Connection conn;
  std::shared_ptr<detail::WriterShared> shared;
  std::chrono::milliseconds batch_window;
  Counter commits;
  std::uint64_t wal_truncate_bytes;
  std::chrono::milliseconds busy_timeout;
  std::optional<std::filesystem::path> wal_path;
  std::string name;
  Checkpointer checkpointer;

  void run() {
    if (auto file = conn.db_filename()) {
      wal_path = std::filesystem::path(*file + "-wal");
      checkpointer.start(conn, *file, name);
    }
    detail::JobGroup group;
    while (!group.empty() || shared->wait_take(group)) run_batch(group);
    checkpointer.stop(conn);
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
    std::lock_guard lock(shared->mu);
    shared->ended = true;
  }

  // Leaves the next job to run at the front of `group`, taking more when it is used up; false
  // when none waits. Background jobs taken earlier go back to their queue once they may no
  // longer run next: when a foreground job waits, or the batch takes only foreground jobs.
  bool refill(detail::JobGroup& group, bool foreground_only) {
    if (!group.empty() && !group.foreground &&
        (foreground_only || shared->foreground_waiting.load(std::memory_order_acquire) > 0)) {
      shared->put_back(group);
    }
    return !group.empty() || shared->try_take(group, foreground_only);
  }

  // Runs jobs from the front of `group` in one transaction. A durable job runs alone: met after
  // the first job, it ends the batch and stays at the front for the next one.
  void run_batch(detail::JobGroup& group) {
    if (!refill(group, false)) return;
    const bool foreground = group.foreground;
    WriteJob first = group.pop();
    const bool durable = first.durable;
    if (durable) (void)conn.exec("PRAGMA synchronous=FULL");
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) {
      if (durable) (void)conn.exec("PRAGMA synchronous=NORMAL");
      first.job->fail(map_sql_error(r.error()));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Jobs that ran, by queue: foreground answers are sent first.
    std::vector<std::unique_ptr<JobBase>> ran[2];
    ran[foreground].push_back(std::move(first.job));
    ran[foreground].back()->run(conn);
    // The job in which SQLite ended the transaction itself (a full disk, an I/O error).
    const JobBase* aborted_in = conn.is_autocommit() ? ran[foreground].back().get() : nullptr;

    if (!aborted_in && !durable) {
      // Once a foreground job is in, its answer waits for the commit: the batch then takes
      // only foreground jobs and ends when none waits.
      bool has_foreground = foreground;
      for (;;) {
        if (std::chrono::steady_clock::now() - start >= batch_window) break;
        if (!refill(group, has_foreground) || group.front().durable) break;
        has_foreground = has_foreground || group.foreground;
        auto& into = ran[group.foreground];
        into.push_back(group.pop().job);
        into.back()->run(conn);
        if (conn.is_autocommit()) {
          aborted_in = into.back().get();
          break;
        }
      }
    }

    std::optional<AppError> outcome;
    if (aborted_in) {
      // Every job of the batch is told the cause, so a full disk reads as one.
      const AppError* cause = aborted_in->body_error();
      outcome = cause ? *cause
                      : AppError::make(ErrorKind::Io,
                                       "transaction aborted by SQLite (disk full or I/O error); batch rolled back");
    } else if (auto r = conn.exec("COMMIT"); r) {
      commits->fetch_add(1, std::memory_order_acq_rel);
    } else {
      (void)conn.exec("ROLLBACK");
      outcome = map_sql_error(r.error());
    }
    if (durable) (void)conn.exec("PRAGMA synchronous=NORMAL");

    for (auto* queue : {&ran[1], &ran[0]}) {
      for (auto& job : *queue) job->deliver(outcome ? &*outcome : nullptr);
    }
    ran[1].clear();
    ran[0].clear();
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
  // Built in place: the checkpointer's lock does not move.
  std::unique_ptr<WriterLoop> loop(new WriterLoop{std::move(conn), w.shared_, batch_window, w.commits_,
                                                  wal_truncate_bytes, busy_timeout, std::nullopt, thread_name, {}});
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
      shared_->push(queue, job);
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
