/*
 * Runs the store's writer against real SQLite files and checks how it groups jobs into commits,
 * what each caller is told, and which rows remain. The fixture opens an account database in a
 * temporary folder and hands its connection to the writer. Most tests then park the writer thread
 * in a gate job, queue their jobs behind it and open the gate, so that the writer's rules and not
 * timing decide the batches. Commit counts come from the writer's shared counter, stored rows from
 * a second connection. start() must come before w(), and the gate must be opened before waiting
 * for jobs queued behind it.
 */
#include "morvane/store/writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::AppError;
using model::ErrorKind;
using model::Result;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Holds the writer inside a durable job (which runs alone) until opened, so that the jobs
// queued meanwhile are waiting together when it lets go.
class Gate {
 public:
  // Returns only once the writer thread is inside the gate job, so nothing submitted afterwards
  // can slip into an earlier batch. The gate itself counts as one pending foreground job and, once
  // let go, as one commit.
  void hold(Writer& w) {
    rx_.emplace(w.submit(WriteQueue::Foreground, true, [this](Connection&) -> Result<int> {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // The wait gives up mu_ while it blocks, otherwise open() could never set open_.
      cv_.wait(lock, [&] { return open_; });
      return 0;
    }));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // Needs hold() first, as it reads the receiver made there. ASSERT_TRUE returns from this
  // function alone, so a failure here marks the test as failed without ending its body.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
    ASSERT_TRUE(rx_->wait());
  }

 private:
  std::mutex mu_;
  // Carries both signals, entered_ to the test and open_ to the writer thread, so each wait checks
  // its own flag.
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::optional<ReplyReceiver<int>> rx_;
};

class WriterTest : public ::testing::Test {
 protected:
  // The batch window is long unless a test is about it: on a loaded machine two jobs of one
  // batch can lie more than the program's 50 ms apart, which would split the batches counted.
  void start(std::uint64_t wal_truncate_bytes = 67108864,
             std::optional<milliseconds> busy_timeout = std::nullopt, milliseconds batch_window = milliseconds(60000)) {
    // The connection is moved into the writer below, so anything set on it, such as the busy
    // timeout, has to be set before that.
    auto db = open_account_db(db_dir_, StoreOptions{});
    ASSERT_TRUE(db) << db.error().message;
    if (busy_timeout) {
      ASSERT_TRUE(db->conn.set_busy_timeout(*busy_timeout));
    }
    // The name has 19 characters on purpose; ThreadNameIsCutToFifteenBytes looks for its first 15.
    auto w = Writer::spawn(std::move(db->conn), "store-writer-123456", batch_window,
                           wal_truncate_bytes, milliseconds(5000));
    ASSERT_TRUE(w);
    writer_.emplace(std::move(*w));
  }

  Writer& w() { return *writer_; }
  // The counter can also be copied as a handle into a job, which lets the job read on the writer
  // thread how many commits came before it.
  std::uint64_t commits() { return w().commits()->load(); }

  // A job that stores key -> value and answers `answer`.
  static auto put(std::string key, std::string value = "v") {
    // The strings are moved into the closure because the job runs later and on another thread. It
    // is a plain INSERT, so a second put of the same key fails on the unique constraint; one of
    // the failing jobs below relies on that.
    return [key = std::move(key), value = std::move(value)](Connection& c) -> Result<std::int64_t> {
      auto st = c.prepare_cached("INSERT INTO kv(key, value) VALUES (?1, ?2)");
      if (!st) return std::unexpected(map_sql_error(st.error()));
      if (auto r = (*st)->bind_all(key, value); !r) return std::unexpected(map_sql_error(r.error()));
      auto n = (*st)->exec();
      if (!n) return std::unexpected(map_sql_error(n.error()));
      return c.last_insert_rowid();
    };
  }

  // The keys of kv as a committed reader sees them.
  std::set<std::string> stored_keys() {
    auto c = Connection::open(db_dir_ / "account.db", open_flags::readwrite);
    // EXPECT and not ASSERT, because the ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(c);
    std::set<std::string> out;
    auto st = c->prepare("SELECT key FROM kv");
    while (*st->step()) out.insert(*st->get<std::string>(0));
    return out;
  }

  testing::TempDir dir_;
  fs::path db_dir_ = dir_.path();
  // Declared last and so destroyed first: the writer is gone before the temporary folder that
  // holds its database.
  std::optional<Writer> writer_;
};

TEST_F(WriterTest, TenJobsQueuedTogetherCommitOnceAndEachGetsItsOwnResult) {
  start();
  Gate gate;
  gate.hold(w());
  // Read while the gate is still shut, so the gate's own commit is part of every difference
  // measured from here.
  const auto before = commits();
  std::vector<ReplyReceiver<int>> rxs;
  for (int i = 0; i < 10; ++i) {
    rxs.push_back(w().submit(WriteQueue::Foreground, false, [i](Connection& c) -> Result<int> {
      auto st = c.prepare_cached("INSERT INTO kv(key, value) VALUES (?1, 'x')");
      if (!st || !(*st)->bind_all("k" + std::to_string(i)) || !(*st)->exec()) {
        return model::fail(ErrorKind::Io, "insert");
      }
      // The answers 0, 7, 14 up to 63 all differ, so a result handed to the wrong caller would
      // show.
      return i * 7;
    }));
  }
  // Ten queued jobs and the gate, which is counted while it runs.
  EXPECT_EQ(w().pending_foreground()->load(), 11u);
  gate.open();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rxs[i].wait(), Result<int>(i * 7));
  EXPECT_EQ(commits(), before + 2) << "the gate's batch, then one batch for the ten";
  EXPECT_EQ(stored_keys().size(), 10u);
  // Read straight after the last answer, so the count has to be lowered no later than the answer
  // is delivered.
  EXPECT_EQ(w().pending_foreground()->load(), 0u);
}

// Jobs a and c succeed around three kinds of failure: a returned error, an exception and an SQL
// error. Each failing job stores its own key first, so the absence of b, p and d at the end shows
// that their writes were undone.
TEST_F(WriterTest, AFailingJobIsRolledBackAloneAndOnlyItsCallerSeesTheError) {
  start();
  Gate gate;
  gate.hold(w());
  struct Case {
    std::string key;
    std::function<Result<std::int64_t>(Connection&)> body;
    std::optional<AppError> error;  // none: succeeds
  };
  // Runs second only if first succeeded, and otherwise passes on the error of first.
  auto then = [](auto first, auto second) {
    return [first, second](Connection& c) -> Result<std::int64_t> {
      if (auto r = first(c); !r) return r;
      return second(c);
    };
  };
  std::vector<Case> cases;
  cases.push_back({"a", put("a"), std::nullopt});
  cases.push_back({"b", then(put("b"), [](Connection&) -> Result<std::int64_t> {
                     return model::fail(ErrorKind::Conflict, "changed meanwhile");
                   }),
                   AppError::make(ErrorKind::Conflict, "changed meanwhile")});
  // The exception has to be caught on the writer thread; its text "boom" is not passed on, the
  // caller gets a fixed message.
  cases.push_back({"p", then(put("p"), [](Connection&) -> Result<std::int64_t> {
                     throw std::runtime_error("boom");
                   }),
                   AppError::make(ErrorKind::Io, "store job panicked")});
  // put("d") succeeds, then put("a") collides with the row of the first case, which is already
  // inserted in the same transaction though not yet committed.
  cases.push_back({"d", then(put("d"), put("a")),
                   AppError::make(ErrorKind::Io, "db: UNIQUE constraint failed: kv.key")});
  cases.push_back({"c", put("c"), std::nullopt});

  const auto before = commits();
  std::vector<ReplyReceiver<std::int64_t>> rxs;
  for (auto& tc : cases) rxs.push_back(w().submit(WriteQueue::Foreground, false, tc.body));
  gate.open();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = rxs[i].wait();
    if (cases[i].error) {
      ASSERT_FALSE(r) << cases[i].key;
      EXPECT_EQ(r.error(), *cases[i].error) << cases[i].key;
    } else {
      EXPECT_TRUE(r) << cases[i].key;
    }
  }
  // One commit for the gate and one for all five jobs: the three failures neither cancel the
  // batch's commit nor add another.
  EXPECT_EQ(commits(), before + 2);
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"a", "c"}));
  // The writer goes on.
  EXPECT_TRUE(w().write(WriteQueue::Foreground, false, put("e")));
}

TEST_F(WriterTest, AFailingCommitReachesEveryCallerOfTheBatch) {
  start();
  Gate gate;
  gate.hold(w());
  const auto before = commits();
  auto rx1 = w().submit(WriteQueue::Foreground, false, put("one"));
  // A deferred foreign-key violation passes the job and fails the COMMIT.
  auto rx2 = w().submit(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::int64_t> {
    if (auto r = c.exec("PRAGMA defer_foreign_keys=ON; INSERT INTO messages(folder_id, date) VALUES (999, 0)");
        !r) {
      return std::unexpected(map_sql_error(r.error()));
    }
    return 0;
  });
  auto rx3 = w().submit(WriteQueue::Foreground, false, put("three"));
  gate.open();
  const AppError expected = AppError::make(ErrorKind::Io, "db: FOREIGN KEY constraint failed");
  // The jobs before and after the offending one succeeded by themselves, yet get the same error,
  // because their rows are lost with the commit.
  for (auto* rx : {&rx1, &rx2, &rx3}) {
    auto r = rx->wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
  EXPECT_EQ(commits(), before + 1) << "the gate's batch alone";
  EXPECT_TRUE(stored_keys().empty());
  // SQLite leaves a transaction open when COMMIT is refused for a deferred violation, so this
  // write works only if the writer has rolled it back.
  EXPECT_TRUE(w().write(WriteQueue::Foreground, false, put("after")));
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"after"}));
  EXPECT_EQ(w().pending_foreground()->load(), 0u);
}

// Each job of the batch is told why: the error of the job in which the transaction ended, or
// the abort itself when that job did not fail.
TEST_F(WriterTest, ATransactionEndedUnderTheBatchAbortsTheWholeBatch) {
  using Body = std::function<Result<std::int64_t>(Connection&)>;
  struct Case {
    const char* name;
    Body ending;
    // Expected by the job that ends the transaction and also by the one that ran before it in the
    // batch.
    AppError told;
  };
  const std::vector<Case> cases = {
      {"a rollback by the job", [](Connection& c) -> Result<std::int64_t> {
         (void)c.exec("ROLLBACK");
         // Answers success although the transaction is gone, so the writer has to notice the end
         // by itself and word the error.
         return 0;
       },
       AppError::make(ErrorKind::Io, "transaction aborted by SQLite (disk full or I/O error); batch rolled back")},
      // With no room for the row's pages SQLite rolls the whole transaction back.
      {"a full disk", [](Connection& c) -> Result<std::int64_t> {
         // Capping the file at its present page count leaves no room for the million-character
         // value inserted next.
         auto pages = c.query_int("PRAGMA page_count");
         if (!pages) return std::unexpected(map_sql_error(pages.error()));
         (void)c.exec("PRAGMA max_page_count = " + std::to_string(*pages));
         auto r = c.exec("INSERT INTO kv(key, value) VALUES ('big', printf('%.*c', 1000000, 'x'))");
         (void)c.exec("PRAGMA max_page_count = 1073741823");
         // Looked at only after the cap has been raised again; returning earlier would leave the
         // database full for the third job.
         if (!r) return std::unexpected(map_sql_error(r.error()));
         return 0;
       },
       AppError::make(ErrorKind::Io, "db: database or disk is full")},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, since an opened one never shuts again.
    Gate gate;
    gate.hold(w());
    // Both cases write to one database and keys are unique, so the case name is part of each key.
    auto rx1 = w().submit(WriteQueue::Foreground, false, put(std::string(c.name) + " one"));
    auto rx2 = w().submit(WriteQueue::Foreground, false, c.ending);
    auto rx3 = w().submit(WriteQueue::Foreground, false, put(std::string(c.name) + " three"));
    gate.open();
    EXPECT_EQ(rx1.wait(), Result<std::int64_t>(std::unexpected(c.told)));
    EXPECT_EQ(rx2.wait(), Result<std::int64_t>(std::unexpected(c.told)));
    EXPECT_TRUE(rx3.wait()) << "the job after the abort runs in the next batch";
    EXPECT_FALSE(stored_keys().contains(std::string(c.name) + " one"));
  }
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"a rollback by the job three", "a full disk three"}));
}

TEST_F(WriterTest, ABatchThatCannotTakeTheWriteLockFailsOnlyItsFirstJob) {
  // With a busy timeout of 0 SQLite reports the lock at once instead of waiting for it.
  start(67108864, milliseconds(0));
  auto other = Connection::open(db_dir_ / "account.db", open_flags::readwrite);
  ASSERT_TRUE(other);
  // Takes the write lock without writing anything, which is enough to stop the writer from
  // beginning a batch.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // Durable, so that the raised synchronous level has to be put back on the failure path too; the
  // next job reads it.
  auto r = w().write(WriteQueue::Foreground, true, put("x"));
  EXPECT_EQ(r, Result<std::int64_t>(std::unexpected(AppError::make(ErrorKind::Io, "db: database is locked"))));
  EXPECT_EQ(w().pending_foreground()->load(), 0u);
  EXPECT_EQ(w().commits()->load(), 0u);
  ASSERT_TRUE(other->exec("ROLLBACK"));
  auto sync = w().write(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::int64_t> {
    if (auto p = put("y")(c); !p) return p;
    return mapped(c.query_int("PRAGMA synchronous"));
  });
  EXPECT_EQ(sync, Result<std::int64_t>(1)) << "NORMAL again after the refused durable job";
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"y"}));
}

// What a job finds while it runs. The commit counter stands still during a batch, so two jobs with
// the same value ran in the same batch.
struct Seen {
  std::uint64_t commits;
  std::int64_t synchronous;
};

TEST_F(WriterTest, ADurableJobEndsTheBatchAndRunsAloneUnderFullSync) {
  start();
  Gate gate;
  gate.hold(w());
  auto probe = [counter = w().commits()](Connection& c) -> Result<Seen> {
    auto sync = c.query_int("PRAGMA synchronous");
    if (!sync) return std::unexpected(map_sql_error(sync.error()));
    return Seen{counter->load(), *sync};
  };
  auto a = w().submit(WriteQueue::Foreground, false, probe);
  auto b = w().submit(WriteQueue::Foreground, false, probe);
  auto d = w().submit(WriteQueue::Foreground, true, probe);
  auto c = w().submit(WriteQueue::Foreground, false, probe);
  gate.open();
  const Seen sa = *a.wait(), sb = *b.wait(), sd = *d.wait(), sc = *c.wait();
  // Four jobs make three batches: if a sees n commits, b also sees n, d sees n + 1 and c sees n +
  // 2. So c neither overtakes the durable job nor shares its batch.
  EXPECT_EQ(sa.commits, sb.commits);
  EXPECT_EQ(sd.commits, sa.commits + 1);
  EXPECT_EQ(sc.commits, sd.commits + 1);
  EXPECT_EQ(sa.synchronous, 1);  // NORMAL
  EXPECT_EQ(sd.synchronous, 2);  // FULL
  EXPECT_EQ(sc.synchronous, 1);
}

TEST_F(WriterTest, WaitingForegroundJobsGoBeforeBackgroundJobs) {
  start();
  Gate gate;
  gate.hold(w());
  auto order = std::make_shared<std::vector<std::string>>();  // written on the writer thread only
  auto note = [order](std::string name) {
    return [order, name](Connection&) -> Result<int> {
      order->push_back(name);
      return 0;
    };
  };
  std::vector<ReplyReceiver<int>> rxs;
  rxs.push_back(w().submit(WriteQueue::Background, false, note("bg1")));
  rxs.push_back(w().submit(WriteQueue::Foreground, false, note("fg1")));
  rxs.push_back(w().submit(WriteQueue::Background, false, note("bg2")));
  rxs.push_back(w().submit(WriteQueue::Foreground, false, note("fg2")));
  gate.open();
  for (auto& rx : rxs) ASSERT_TRUE(rx.wait());
  // Submitted as bg1, fg1, bg2, fg2: the foreground jobs move ahead, while each queue keeps its
  // own order. Reading the vector here is in order because every job has answered.
  EXPECT_EQ(*order, (std::vector<std::string>{"fg1", "fg2", "bg1", "bg2"}));
}

TEST_F(WriterTest, AForegroundJobThatJoinsABatchIsCommittedBeforeTheBackgroundJobsBehindIt) {
  start();
  Gate gate;
  gate.hold(w());
  // Each job notes the commits made before it ran (equal values share a batch) and its turn.
  auto seen = std::make_shared<std::map<std::string, std::uint64_t>>();  // writer thread only
  auto order = std::make_shared<std::vector<std::string>>();            // writer thread only
  auto note = [seen, order, counter = w().commits()](std::string name) {
    return [seen, order, counter, name](Connection&) -> Result<int> {
      (*seen)[name] = counter->load();
      order->push_back(name);
      return 0;
    };
  };
  // Filled on the writer thread and read only after the first job's answer has arrived.
  std::optional<ReplyReceiver<int>> fg;
  std::vector<ReplyReceiver<int>> rxs;
  // The first background job starts the batch and submits the foreground job from inside it.
  rxs.push_back(w().submit(WriteQueue::Background, false, [&, first = note("bg1")](Connection& c) -> Result<int> {
    // This runs on the writer thread itself, so waiting for the answer here would block the very
    // thread that has to run the job. Only the receiver is kept.
    fg.emplace(w().submit(WriteQueue::Foreground, false, note("fg")));
    return first(c);
  }));
  for (const char* name : {"bg2", "bg3", "bg4"}) rxs.push_back(w().submit(WriteQueue::Background, false, note(name)));
  gate.open();
  for (auto& rx : rxs) ASSERT_TRUE(rx.wait());
  ASSERT_TRUE(fg && fg->wait());
  EXPECT_EQ(seen->at("fg"), seen->at("bg1")) << "the foreground job joins the running batch";
  // With n commits before bg1, fg also sees n, while bg2, bg3 and bg4 all see one larger number.
  EXPECT_GT(seen->at("bg2"), seen->at("fg")) << "and its batch commits before the next background job runs";
  EXPECT_EQ(seen->at("bg3"), seen->at("bg2")) << "background jobs alone still share a batch";
  EXPECT_EQ(*order, (std::vector<std::string>{"bg1", "fg", "bg2", "bg3", "bg4"}))
      << "the background jobs passed over keep their order";
}

TEST_F(WriterTest, NoBatchIsExtendedPastItsWindow) {
  start(67108864, std::nullopt, milliseconds(50));
  Gate gate;
  gate.hold(w());
  auto slow = [counter = w().commits()](Connection&) -> Result<std::uint64_t> {
    std::this_thread::sleep_for(milliseconds(20));
    return counter->load();
  };
  std::vector<ReplyReceiver<std::uint64_t>> rxs;
  for (int i = 0; i < 6; ++i) rxs.push_back(w().submit(WriteQueue::Foreground, false, slow));
  gate.open();
  // Keyed by the commit count a job saw, which is the same for all jobs of one batch; the value
  // counts those jobs.
  std::map<std::uint64_t, int> per_batch;
  for (auto& rx : rxs) ++per_batch[*rx.wait()];
  // 20 ms jobs in a 50 ms window: a fourth job would start at 60 ms or later.
  EXPECT_GE(per_batch.size(), 2u);
  // A slow machine only makes the batches smaller, so this upper bound also holds under load.
  for (auto [batch, jobs] : per_batch) EXPECT_LE(jobs, 3) << "batch " << batch;
}

TEST_F(WriterTest, PendingForegroundIsLoweredOnceWhetherTheAnswerIsTakenOrNot) {
  start();
  Gate gate;
  gate.hold(w());
  EXPECT_EQ(w().pending_foreground()->load(), 1u);  // the gate
  auto bg = w().submit(WriteQueue::Background, false, put("bg"));
  // Still 1, as background jobs are not counted.
  EXPECT_EQ(w().pending_foreground()->load(), 1u);
  {
    // Nobody waits for this answer.
    auto dropped = w().submit(WriteQueue::Foreground, false, put("fg"));
  }
  // The gate and the dropped job: giving up the receiver neither withdraws the job nor lowers the
  // count.
  EXPECT_EQ(w().pending_foreground()->load(), 2u);
  gate.open();
  ASSERT_TRUE(bg.wait());
  // Nobody can wait for "fg" any more, so a later foreground job marks the point by which it must
  // have run.
  ASSERT_TRUE(w().write(WriteQueue::Foreground, false, put("last")));
  EXPECT_EQ(w().pending_foreground()->load(), 0u);
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"bg", "fg", "last"}));
}

TEST_F(WriterTest, CloseRunsWhatIsQueuedThenRefusesAtOnce) {
  start();
  Gate gate;
  gate.hold(w());
  std::vector<ReplyReceiver<std::int64_t>> rxs;
  rxs.push_back(w().submit(WriteQueue::Foreground, false, put("f")));
  rxs.push_back(w().submit(WriteQueue::Background, false, put("b")));
  rxs.push_back(w().submit(WriteQueue::Foreground, true, put("d")));
  // On its own thread, because a close() that waits for the queued jobs could not return here
  // while the gate is shut.
  std::thread closer([&] { w().close(); });
  // Gives close() time to begin while the jobs are still waiting; they must be run whichever comes
  // first.
  std::this_thread::sleep_for(milliseconds(20));
  gate.open();
  closer.join();
  for (auto& rx : rxs) EXPECT_TRUE(rx.wait());
  EXPECT_EQ(stored_keys(), (std::set<std::string>{"f", "b", "d"}));

  const auto start_time = std::chrono::steady_clock::now();
  auto r = w().write(WriteQueue::Foreground, false, put("late"));
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, milliseconds(100));
  EXPECT_EQ(r, Result<std::int64_t>(std::unexpected(AppError::make(ErrorKind::Io, "store writer stopped"))));
  EXPECT_EQ(w().pending_foreground()->load(), 0u);
  // The final checkpoint emptied the log.
  std::error_code ec;
  const fs::path wal = dir_.path() / "account.db-wal";
  // SQLite deletes the log when the last connection closes, so a missing file is as good as an
  // empty one.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal, ec) == 0);
}

TEST_F(WriterTest, ThreadNameIsCutToFifteenBytes) {
  start();
  // Make sure the thread has started and named itself.
  ASSERT_TRUE(w().write(WriteQueue::Foreground, false, put("x")));
  std::set<std::string> names;
  // Linux lists each thread of the process here, with its name in comm; the kernel keeps at most
  // 15 bytes of a name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  EXPECT_TRUE(names.contains("store-writer-12")) << "15 bytes of store-writer-123456";
}

TEST_F(WriterTest, LogAboveTheLimitIsTruncatedAfterTheBatchAndALogOfExactlyTheLimitIsNot) {
  // The same write on a fresh database leaves a log of the same size; the first run measures it.
  auto log_size_with_limit = [&](std::uint64_t limit) -> std::uint64_t {
    testing::TempDir fresh;
    // start() opens whatever db_dir_ names, so each run begins with an empty folder of its own.
    db_dir_ = fresh.path();
    start(limit);
    EXPECT_TRUE(w().write(WriteQueue::Foreground, false, put("big", std::string(200000, 'x'))));
    // The next job starts after the previous batch's log check.
    EXPECT_TRUE(w().write(WriteQueue::Foreground, false, [](Connection&) -> Result<int> { return 0; }));
    std::error_code ec;
    // Measured while the writer is still running, because closing it would empty the log.
    const auto size = fs::file_size(db_dir_ / "account.db-wal", ec);
    EXPECT_FALSE(ec);
    // Ends the writer before its folder goes out of scope with the lambda.
    writer_.reset();
    return size;
  };
  const std::uint64_t full = log_size_with_limit(67108864);
  // Checks the measurement before it serves as a limit: a log smaller than the value written would
  // make the next two runs meaningless.
  ASSERT_GT(full, 200000u);
  EXPECT_EQ(log_size_with_limit(full), full) << "equal is not above";
  EXPECT_EQ(log_size_with_limit(full - 1), 0u);
}

TEST_F(WriterTest, ALogOfMoreThanFourThousandFramesIsCopiedIntoTheDatabaseSoonAfterItsCommit) {
  start();
  const fs::path db = db_dir_ / "account.db";
  std::error_code ec;
  const auto before = fs::file_size(db, ec);
  ASSERT_FALSE(ec);
  // About 4,600 pages of 8 KiB in one commit; only a checkpoint brings them into the file.
  constexpr std::uint64_t kValue = 36u << 20;
  // 36 MiB is 4,608 pages of 8 KiB. That is also well below the 64 MiB truncation limit start()
  // sets, so truncation cannot be what moves the pages.
  ASSERT_TRUE(w().write(WriteQueue::Foreground, false, put("big", std::string(kValue, 'x'))));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The answer may arrive before the copying is done, so the size is polled; the 20 seconds only
  // bound a failing run.
  while (fs::file_size(db, ec) < before + kValue && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(fs::file_size(db, ec), before + kValue);
  EXPECT_EQ(stored_keys(), std::set<std::string>{"big"});
}

}  // namespace
}  // namespace morvane::store
