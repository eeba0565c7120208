// Writer: the one connection that writes a store's account.db, on its own thread, and the two
// job queues that feed it. Jobs run in batches of at most `batch_window`, one BEGIN IMMEDIATE
// transaction per batch and one savepoint per job; every answer is sent after the batch ends,
// foreground answers first. A durable job runs alone under synchronous=FULL.
//
// Threading: submit, write and the counters may be used from any thread; close must not race
// with itself or with destruction. The connection given to spawn belongs to the writer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "morvane/model/error.hpp"
#include "morvane/store/reply.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

enum class WriteQueue : std::uint8_t { Foreground, Background };

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One foreground job's share of `pending_foreground`: raised when made, lowered exactly once,
// when released or, failing that, when dropped, so an answer nobody waits for, or a job dropped
// unrun, does not leave the count raised.
class PendingForeground {
 public:
  PendingForeground() = default;
  explicit PendingForeground(Counter counter) : counter_(std::move(counter)) {
    if (counter_) counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  PendingForeground(PendingForeground&& other) noexcept : counter_(std::move(other.counter_)) {}
  PendingForeground& operator=(PendingForeground&&) = delete;
  PendingForeground(const PendingForeground&) = delete;
  ~PendingForeground() { release(); }
  void release() {
    if (counter_) std::exchange(counter_, nullptr)->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  Counter counter_;
};

// A queued job. It runs once inside the open batch transaction and keeps its result until the
// batch has ended; it is then delivered, with the batch's error in place of its own result when
// the batch failed.
class JobBase {
 public:
  virtual ~JobBase() = default;
  // Runs the body under its own savepoint inside the open batch transaction.
  virtual void run(Connection& conn) = 0;
  // Sends the answer kept by run.
  virtual void deliver(const model::AppError* batch_error) = 0;
  // Answers with the error without running the body.
  virtual void fail(const model::AppError& error) = 0;
  // The error its body returned or threw; null when it has not run or succeeded.
  virtual const model::AppError* body_error() const = 0;
};

struct WriteJob {
  std::unique_ptr<JobBase> job;
  bool durable = false;
};

namespace detail {
struct WriterShared;

// Runs one of the wrapper's fixed statements through the connection's statement cache.
DbResult<void> exec_cached(Connection& conn, std::string_view sql);
// ROLLBACK TO job; RELEASE job, ignoring failures.
void roll_back_job(Connection& conn);

// SAVEPOINT job; the body; RELEASE job, or ROLLBACK TO job; RELEASE job when it failed.
// A body that throws fails with Io "store job panicked". `body_failed` tells whether the error
// is the body's own rather than the savepoint's.
template <class T, class F>
model::Result<T> run_in_savepoint(Connection& conn, F& body, bool& body_failed) {
  body_failed = false;
  if (auto r = exec_cached(conn, "SAVEPOINT job"); !r) return std::unexpected(map_sql_error(r.error()));
  model::Result<T> result = std::unexpected(model::AppError::make(model::ErrorKind::Io, "store job panicked"));
  try {
    result = body(conn);
  } catch (...) {
    result = std::unexpected(model::AppError::make(model::ErrorKind::Io, "store job panicked"));
  }
  if (result) {
    if (auto r = exec_cached(conn, "RELEASE job"); !r) {
      // Keep the failed job's changes out of the batch as well.
      roll_back_job(conn);
      return std::unexpected(map_sql_error(r.error()));
    }
    return result;
  }
  body_failed = true;
  roll_back_job(conn);
  return result;
}

// The body is destroyed as soon as it has run, before the batch commits, so what it holds is
// not kept for the rest of the batch; the answer waits for the commit.
template <class T, class F>
class Job final : public JobBase {
 public:
  Job(F body, ReplySender<T> tx, PendingForeground pending)
      : body_(std::move(body)), tx_(std::move(tx)), pending_(std::move(pending)) {}
  void run(Connection& conn) override {
    result_.emplace(run_in_savepoint<T>(conn, *body_, body_failed_));
    body_.reset();
  }
  void deliver(const model::AppError* batch_error) override {
    pending_.release();
    if (batch_error) {
      tx_.send(std::unexpected(*batch_error));
    } else {
      tx_.send(std::move(*result_));
    }
  }
  void fail(const model::AppError& error) override {
    body_.reset();
    pending_.release();
    tx_.send(std::unexpected(error));
  }
  const model::AppError* body_error() const override {
    return body_failed_ ? &result_->error() : nullptr;
  }

 private:
  std::optional<F> body_;
  ReplySender<T> tx_;
  PendingForeground pending_;
  std::optional<model::Result<T>> result_;
  bool body_failed_ = false;
};

template <class F>
using JobValue = typename std::invoke_result_t<F&, Connection&>::value_type;
}  // namespace detail

class Writer {
 public:
  // Starts the writer thread on `conn`. A thread that cannot be started is Io
  // "spawn writer thread". The name is cut to the 15 bytes a thread name can hold.
  static model::Result<Writer> spawn(Connection conn, std::string thread_name,
                                     std::chrono::milliseconds batch_window,
                                     std::uint64_t wal_truncate_bytes,
                                     std::chrono::milliseconds busy_timeout);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes the queues and waits for the thread (see close).
  ~Writer();

  // Hands the job to the writer and returns the receiving end of its reply channel. `body` is
  // called once on the writer thread with the write connection and returns model::Result<T>.
  // When the queue is closed the job is dropped unrun and the receiver sees a closed channel.
  template <class F>
  ReplyReceiver<detail::JobValue<F>> submit(WriteQueue queue, bool durable, F body) {
    using T = detail::JobValue<F>;
    auto [tx, rx] = make_reply_channel<T>();
    PendingForeground pending(queue == WriteQueue::Foreground ? pending_foreground_ : nullptr);
    enqueue(queue, WriteJob{std::make_unique<detail::Job<T, F>>(std::move(body), std::move(tx),
                                                                std::move(pending)),
                            durable});
    return std::move(rx);
  }

  // submit, then a blocking wait for the answer; Io "store writer stopped" when none comes.
  template <class F>
  model::Result<detail::JobValue<F>> write(WriteQueue queue, bool durable, F body) {
    return submit(queue, durable, std::move(body)).wait();
  }

  // Closes the foreground queue, then the background queue, then waits for the thread, which
  // first runs and answers every job still queued.
  void close();

  // Foreground jobs submitted and not yet answered.
  const Counter& pending_foreground() const { return pending_foreground_; }
  // Successful COMMITs of this writer.
  const Counter& commits() const { return commits_; }

 private:
  Writer() = default;
  void enqueue(WriteQueue queue, WriteJob job);

  std::shared_ptr<detail::WriterShared> shared_;
  Counter pending_foreground_;
  Counter commits_;
  std::thread thread_;
};

}  // namespace morvane::store
