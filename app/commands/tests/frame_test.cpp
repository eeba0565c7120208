// The handler frame with operations held open by hand: registration of request ids, replacement,
// cancellation of reads while they run and of writes only until they start, and the registry
// left empty after any mix of calls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "harness.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/runtime/trace.hpp"

namespace morvane::commands::testing {
namespace {

// The full answer in the form show() gives it, "err " and then the error's JSON. The tests compare
// it whole, so a change to the kind or the message in the frame shows up here.
constexpr const char* kCancelled = R"(err {"kind":"cancelled","message":"cancelled"})";
// Just the req member, without the braces around it, so that page_body can put an id member beside
// it in the same object.
constexpr const char* kPageReq = R"("req":{"account_id":1,"folder_id":2,"sort":["date","desc"],"offset":0,"limit":50})";
// The request in its positional form: the write test below sees these four values recorded as
// account_id, ids, read and flagged, in that order.
constexpr const char* kFlagsReq = R"("req":[1,[5],true,null])";

// The id argument is raw JSON that brings its own leading comma: `,"request_id":5` gives
// {"req":{...},"request_id":5}, and an empty string gives a valid body with no id at all.
std::string page_body(std::string_view id) { return "{" + std::string(kPageReq) + std::string(id) + "}"; }
std::string flags_body(std::string_view id) { return "{" + std::string(kFlagsReq) + std::string(id) + "}"; }

// The slot is shared with the call's resolver, which fills it on answering; an empty optional
// therefore means that no answer has come yet.
std::string shown(const std::shared_ptr<std::optional<ipc::Reply>>& r) { return *r ? show(**r) : "pending"; }

struct Frame : ::testing::Test, Harness {
  runtime::CancellationToken gate;
  // Called before the calls that are to stay open. A test that holds has to release before run(),
  // which would otherwise wait on the held operation.
  void hold() { fake->hold(gate); }
  // The answer of a folders_list whose operation fails with this error, and the lines it logged.
  std::string failed_call(model::AppError error, std::vector<std::string>& logged) {
    // The error is captured by value because the script stays in the fake after this function has
    // returned.
    fake->then_folders_list = [error](std::int64_t) -> model::Result<std::vector<model::Folder>> {
      return std::unexpected(error);
    };
    std::mutex mu;
    // The sink refers to mu, a local, and to the caller's vector, so the previous sink has to be
    // back in place before this function returns.
    auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
      std::lock_guard lock(mu);
      logged.push_back(e.message);
    });
    // call() runs the context until it is out of work, so what the handler logs there has been
    // collected before the sink is swapped back.
    std::string answer = call("folders_list", R"({"account_id":4,"request_id":4})");
    runtime::set_trace_sink(prev);
    return answer;
  }
};

// Tells an id apart from its absence: no key, a null and the camel-case spelling all leave the
// call unregistered, while 0 is a real id and must not be taken for "none".
TEST_F(Frame, OnlyACallWithAnIdIsRegistered) {
  struct Case {
    const char* id;
    std::size_t registered;
    // The answer after a cancel of id 0 was tried. The three unregistered calls are out of its
    // reach and still give their page.
    const char* after_cancel;
  };
  const Case cases[] = {
      {"", 0, R"(ok {"total":0,"items":[]})"},
      {R"(,"request_id":null)", 0, R"(ok {"total":0,"items":[]})"},
      {R"(,"requestId":0)", 0, R"(ok {"total":0,"items":[]})"},
      {R"(,"request_id":0)", 1, kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A harness for each case, so that every count starts from an empty registry; the fixture's
    // own is not used here.
    Harness h;
    runtime::CancellationToken gate;
    h.fake->hold(gate);
    auto r = h.start("messages_page", page_body(c.id));
    // poll() and not run(): the held operation keeps work outstanding, and run() would not come
    // back.
    h.poll();
    EXPECT_EQ(shown(r), "pending");
    EXPECT_EQ(h.state->requests->size(), c.registered);
    // start() uses the window "main" by default, so this is the key the call was registered under.
    // The result tells whether an entry was there.
    EXPECT_EQ(h.state->requests->cancel("main", 0), c.registered == 1);
    h.fake->release_hold();
    h.run();
    EXPECT_EQ(shown(r), c.after_cancel);
    EXPECT_EQ(h.state->requests->size(), 0u);
  }
}

// The rejected call reuses id 3 while the first is held. Were it registered before its arguments
// were decoded, it would displace the first call, which would then answer cancelled instead of
// staying pending.
TEST_F(Frame, ARejectedCallTouchesNeitherTheRegistryNorTheBackend) {
  hold();
  auto first = start("messages_page", page_body(R"(,"request_id":3)"));
  poll();
  auto rejected = start("messages_page", R"({"req":{"account_id":1},"request_id":3})");
  poll();
  EXPECT_EQ(shown(rejected),
            "err " + ipc::json_string("invalid args `req` for command `messages_page`: missing field `folder_id`"));
  EXPECT_EQ(shown(first), "pending");
  EXPECT_EQ(state->requests->size(), 1u);
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"messages_page"});
  fake->release_hold();
  run();
  EXPECT_EQ(shown(first), R"(ok {"total":0,"items":[]})");
}

// Registering an id that is in use cancels its holder. The holder finishes later than the new
// entry was made, so its cleanup must leave alone an entry that is no longer its own.
TEST_F(Frame, ASecondCallUnderTheSameIdCancelsTheFirstAndKeepsItsEntry) {
  hold();
  auto first = start("messages_page", page_body(R"(,"request_id":5)"));
  poll();
  auto second = start("messages_page", page_body(R"(,"request_id":5)"));
  poll();
  // The hold is still on, so a cancelled read answers at once and does not wait for its operation
  // to end.
  EXPECT_EQ(shown(first), kCancelled);
  EXPECT_EQ(shown(second), "pending");
  EXPECT_EQ(state->requests->size(), 1u);  // the second's, left in place by the first's finish
  fake->release_hold();
  run();
  EXPECT_EQ(shown(second), R"(ok {"total":0,"items":[]})");
  EXPECT_EQ(state->requests->size(), 0u);
}

// Entries are keyed by window and id together: 5 in "main" and 5 in "message-1-2" make two
// entries, and cancelling one lets the other finish with its page.
TEST_F(Frame, TheSameIdInTwoWindowsRunsSideBySide) {
  hold();
  auto a = start("messages_page", page_body(R"(,"request_id":5)"), "main");
  auto b = start("messages_page", page_body(R"(,"request_id":5)"), "message-1-2");
  poll();
  EXPECT_EQ(state->requests->size(), 2u);
  EXPECT_TRUE(state->requests->cancel("message-1-2", 5));
  fake->release_hold();
  run();
  EXPECT_EQ(shown(a), R"(ok {"total":0,"items":[]})");
  EXPECT_EQ(shown(b), kCancelled);
}

// request_cancel reaches only the calling window's request, and tells whether there was one.
TEST_F(Frame, RequestCancelFiresTheCallingWindowsRequestOnly) {
  hold();
  auto page = start("messages_page", page_body(R"(,"request_id":8)"));
  poll();
  // Same id, other window: nothing is found there, which is an ordinary false and not an error.
  auto other = start("request_cancel", R"({"request_id":8})", "message-1-2");
  // Here the id is a required argument, so the wrong spelling is refused; on a call such as
  // messages_page the same spelling just means that no id was given.
  auto missing = start("request_cancel", R"({"requestId":8})");
  poll();
  EXPECT_EQ(shown(other), "ok false");
  EXPECT_EQ(shown(missing),
            "err " + ipc::json_string("invalid args `request_id` for command `request_cancel`: "
                                      "command request_cancel missing required key request_id"));
  EXPECT_EQ(shown(page), "pending");
  auto own = start("request_cancel", R"({"request_id":8})");
  // One poll brings both answers, the cancel's own and that of the page it stopped, with the hold
  // still on.
  poll();
  EXPECT_EQ(shown(own), "ok true");
  EXPECT_EQ(shown(page), kCancelled);
  fake->release_hold();
  run();
  EXPECT_EQ(state->requests->size(), 0u);
}

TEST_F(Frame, ATokenFiringWithAReadsResultWinsButAWritesResultStands) {
  hold();
  auto read = start("messages_page", page_body(R"(,"request_id":8)"));
  auto write = start("messages_set_flags", flags_body(R"(,"request_id":9)"));
  poll();
  // The write released its id as its operation started; only the read is still registered.
  EXPECT_EQ(state->requests->size(), 1u);
  // The context does not run between this release and the cancels, so the read resumes with its
  // token already fired although its operation was free to finish. The fired token must win.
  fake->release_hold();
  EXPECT_TRUE(state->requests->cancel("main", 8));
  // Id 9 left the registry when the write started, so nothing can turn a change that may have been
  // made into a "cancelled" answer.
  EXPECT_FALSE(state->requests->cancel("main", 9));
  run();
  EXPECT_EQ(shown(read), kCancelled);
  EXPECT_EQ(shown(write), "ok null");
  EXPECT_EQ(fake->recorded().back(), R"(messages_set_flags({"account_id":1,"ids":[5],"read":true,"flagged":null}))");
}

TEST_F(Frame, AWriteCanBeStoppedUntilItsOperationStarts) {
  // Registered, not started yet: a cancel stops it and the backend is never called.
  auto stopped = start("account_remove", R"({"account_id":4,"request_id":11})");
  // Runs one handler at a time and stops the moment the entry appears. A poll() would go on to
  // start the operation, which releases the id. The second condition ends the loop if the context
  // runs out of work.
  while (state->requests->size() == 0 && ctx.run_one() > 0) {
  }
  ASSERT_EQ(state->requests->size(), 1u);
  EXPECT_TRUE(state->requests->cancel("main", 11));
  // A newer request registered under the same id before the start displaces it the same way.
  auto displaced = start("account_remove", R"({"account_id":5,"request_id":12})");
  // Relies on the cancel having taken id 11 out already: with an entry left over, this loop would
  // end at once, before id 12 is registered.
  while (state->requests->size() == 0 && ctx.run_one() > 0) {
  }
  // The registry is entered directly, with no call behind it, so the registration alone is what
  // stops the removal of account 5.
  auto newer = state->requests->enter("main", 12);
  run();
  EXPECT_EQ(shown(stopped), kCancelled);
  EXPECT_EQ(shown(displaced), kCancelled);
  EXPECT_EQ(call("account_remove", R"({"account_id":6,"request_id":12})"), "ok null");
  // The removals of accounts 4 and 5 left no record, so both were stopped before the backend was
  // reached.
  EXPECT_EQ(fake->recorded(), std::vector<std::string>{"account_remove(6)"});
}

// The failing path has to clean up like the successful one, or a later cancel of id 4 would report
// a request that is long over.
TEST_F(Frame, AnOperationErrorLeavesNoEntry) {
  fake->then_folders_list = [](std::int64_t) -> model::Result<std::vector<model::Folder>> {
    return model::fail(model::ErrorKind::Notfound, "account 4");
  };
  EXPECT_EQ(call("folders_list", R"({"account_id":4,"request_id":4})"),
            R"(err {"kind":"notfound","message":"account 4"})");
  EXPECT_EQ(state->requests->size(), 0u);
  EXPECT_FALSE(state->requests->cancel("main", 4));
}

TEST_F(Frame, AFailureGoesToTheLogWithoutTheAddressesItQuotes) {
  std::vector<std::string> logged;
  const std::string answer =
      failed_call(model::AppError::make(model::ErrorKind::Server, "no mailbox for alice@example.org"), logged);
  EXPECT_NE(answer.find("alice@example.org"), std::string::npos) << answer;  // the window still shows it
  // Comparing the whole vector also checks that one failure logs one line.
  EXPECT_EQ(logged, std::vector<std::string>{"folders_list failed: Server: no mailbox for [redacted]"});
}

// The store's and the IMAP layer's texts reach the window in plain words with what to do, the
// technical text kept after them; the log keeps the text as it came. Plain texts pass as they are.
TEST_F(Frame, TheStoresAndTheImapLayersTextsAreToldInPlainWords) {
  struct Case {
    model::ErrorKind kind;
    // What the backend fails with; the log is expected to keep it. The next field is the message
    // the window gets.
    std::string text;
    std::string shown;
  };
  // The full disk and the closed connection have wording of their own, and another "imap: " text
  // falls back to a general one. The "db: " prefix alone decides nothing: the read-only database
  // is reworded, the malformed one passes unchanged.
  const std::vector<Case> cases = {
      {model::ErrorKind::Io, "db: database or disk is full",
       "the disk is full: free some space, then try again (db: database or disk is full)"},
      {model::ErrorKind::Network, "imap: connection closed mid-literal",
       "the mail server closed the connection: try again (imap: connection closed mid-literal)"},
      {model::ErrorKind::Server, "imap: NO [SERVERBUG] internal error",
       "the mail server could not be reached or understood: try again (imap: NO [SERVERBUG] internal error)"},
      {model::ErrorKind::Io, "db: attempt to write a readonly database",
       "the account's local data could not be written: try again (db: attempt to write a readonly database)"},
      {model::ErrorKind::Io, "db: database disk image is malformed", "db: database disk image is malformed"},
      {model::ErrorKind::Notfound, "account 4", "account 4"},
      {model::ErrorKind::Policy, "the path was not chosen in this window", "the path was not chosen in this window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> logged;
    const std::string answer = failed_call(model::AppError::make(c.kind, c.text), logged);
    // The same kind goes into the expected answer, so rewording may change the message but not the
    // kind.
    EXPECT_EQ(answer, "err " + model::AppError::make(c.kind, c.shown).to_json());
    EXPECT_EQ(logged, std::vector<std::string>{"folders_list failed: " + model::AppError::make(c.kind, c.text).to_string()});
  }
}

TEST(FrameLoad, AThousandConcurrentCallsWithReusedIdsLeaveTheRegistryEmpty) {
  Harness h;
  runtime::Runtime rt("cmd-test", 4, 1);
  // Set before the first call, so the calls run on the runtime's executor while this thread goes
  // on starting more; the harness's own context is never run here.
  h.state->executor = rt.executor();
  runtime::CancellationToken gate;
  h.fake->hold(gate);

  constexpr int kCalls = 1000;
  std::mutex mtx;
  std::condition_variable cv;
  int answered = 0, twice = 0;
  // The fixed seed repeats the same commands, ids and cancels in every run; how the threads
  // interleave still varies.
  std::mt19937 rng(24);
  const char* windows[] = {"main", "compose-1"};
  for (int i = 0; i < kCalls; ++i) {
    // About one call in five has no id. The others draw from 0 to 15 in two windows, so some 800
    // calls share 32 keys and displace one another often.
    std::string id = rng() % 5 == 0 ? "" : R"(,"request_id":)" + std::to_string(rng() % 16);
    std::string body;
    std::string command;
    // Mixes a read, two writes and, by default, a folders_list whose account_id is a string, so
    // that rejected calls are part of the load too.
    switch (rng() % 4) {
      case 0: command = "messages_page", body = page_body(id); break;
      case 1: command = "messages_set_flags", body = flags_body(id); break;
      case 2: command = "account_remove", body = R"({"account_id":1)" + id + "}"; break;
      default: command = "folders_list", body = R"({"account_id":"bad")" + id + "}"; break;
    }
    auto seen = std::make_shared<std::atomic<int>>(0);
    ipc::Invoke inv{windows[rng() % 2], command, ipc::Body{ipc::Value::parse(body)}, {},
                    ipc::Resolver([&, seen](ipc::Reply) {
                      std::lock_guard lock(mtx);
                      // fetch_add gives the old value, 0 for a call's first answer. A second
                      // answer also raises the total, so without this counter 999 answered calls
                      // and one duplicate would pass for 1000.
                      if (seen->fetch_add(1) > 0) ++twice;
                      ++answered;
                      cv.notify_all();
                    })};
    ASSERT_TRUE(run_command(h.state, std::move(inv)));
    // Every seventh round, 143 in all, aims a cancel at a random key. It may hit nothing, so its
    // result is ignored.
    if (i % 7 == 0) h.state->requests->cancel(windows[rng() % 2], rng() % 16);
    // Rounds 0 to 500 start before this release and the remaining 499 after it, so both held and
    // unheld operations meet cancels and reused ids.
    if (i == kCalls / 2) h.fake->release_hold();
  }
  h.fake->release_hold();
  std::unique_lock lock(mtx);
  // The condition is checked under the lock before waiting, so answers that came earlier are not
  // missed; the limit turns a lost answer into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == kCalls; }));
  EXPECT_EQ(twice, 0);
  // Read as soon as the last answer is counted, so a call has to leave the registry before its
  // resolver runs; doing it afterwards would make this fail now and then.
  EXPECT_EQ(h.state->requests->size(), 0u);
}

}  // namespace
}  // namespace morvane::commands::testing
