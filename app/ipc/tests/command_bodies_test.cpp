/*
 * Checks the cancellable body of each backend command against a FakeBackend that records its
 * calls. A body is started on an io_context, stepped by hand with drain, and leaves its answer in
 * a shared slot. The tests cover which operation a body calls, the order of its arguments,
 * cancellation before and during the call, and errors that pass through unchanged. Scripted
 * callbacks supply answers, and hold keeps calls waiting until the test releases them.
 */
#include "morvane/ipc/command_bodies.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morvane/backend/testing/fake_backend.hpp"

namespace morvane::ipc {
namespace {

namespace asio = boost::asio;
using backend::testing::FakeBackend;
using model::ErrorKind;

// Steps the context until nothing is ready, without waiting for work that is held back. The
// restart clears the stopped state left by an earlier run; without it later bodies would never
// start.
void drain(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

struct CommandBodies : ::testing::Test {
  asio::io_context ctx;
  WindowRequests requests;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();

  // Builds the identity of a request in this fixture's registry. With nullopt as the id the body
  // runs unregistered and cannot be cancelled by id.
  RequestScope scope(std::optional<std::uint64_t> id, std::string window = "main") {
    return RequestScope{&requests, std::move(window), id};
  }

  // Starts a body; the slot holds its error (or nullopt for success) once it has answered.
  template <class T>
  std::shared_ptr<std::optional<model::Result<T>>> start(backend::Op<T> body) {
    // The slot is shared with the completion handler, so it stays valid whichever of the two, test
    // or body, lets go of it last.
    auto out = std::make_shared<std::optional<model::Result<T>>>();
    asio::co_spawn(ctx, std::move(body), [out](std::exception_ptr e, model::Result<T> r) {
      // Passes an exception out through the poll call, so a body that throws fails the test
      // instead of looking unanswered.
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(r));
    });
    return out;
  }
};

// An error text, or "ok".
template <class T>
std::string outcome(const std::optional<model::Result<T>>& r) {
  // An empty slot must be told apart from a failure, because the cancellation tests look at
  // requests that are still waiting.
  if (!r) return "pending";
  if (*r) return "ok";
  return r->error().message;
}

TEST_F(CommandBodies, EachBodyCallsItsOwnOperation) {
  BackendRef b = fake;
  struct Case {
    const char* op;
    std::function<std::string()> run;
  };
  // Runs one body to its end before the next starts. This lets all the cases share request id 1
  // without displacing one another, and it keeps the recorded calls in table order.
  auto go = [&](auto body) {
    auto r = start(std::move(body));
    drain(ctx);
    return outcome(*r);
  };
  const std::int64_t a = 1, i = 2, k = 3;
  // `op` names the backend operation that should be reached, which need not match the body's own
  // name: attachment_open goes through attachment_path, so that operation is listed twice. The
  // arguments are mostly empty values, since this test only looks at which operation is called.
  // The lambdas capture the locals by reference and must run within this test.
  std::vector<Case> cases = {
      {"account_add", [&] { return go(account_add_or_cancel(b, scope(1), {})); }},
      {"account_list", [&] { return go(account_list_or_cancel(b, scope(1))); }},
      {"account_update", [&] { return go(account_update_or_cancel(b, scope(1), {})); }},
      {"account_remove", [&] { return go(account_remove_or_cancel(b, scope(1), a)); }},
      {"folders_list", [&] { return go(folders_list_or_cancel(b, scope(1), a)); }},
      {"messages_page", [&] { return go(messages_page_or_cancel(b, scope(1), {})); }},
      {"unified_page", [&] { return go(unified_page_or_cancel(b, scope(1), {})); }},
      {"message_get", [&] { return go(message_get_or_cancel(b, scope(1), a, i)); }},
      {"attachment_save",
       [&] { return go(attachment_save_or_cancel(b, scope(1), a, i, k, "/tmp/x", backend::SaveMode::Replace)); }},
      {"attachment_path", [&] { return go(attachment_path_or_cancel(b, scope(1), a, i, k)); }},
      {"attachment_path", [&] { return go(attachment_open_or_cancel(b, scope(1), a, i, k)); }},
      {"messages_set_flags", [&] { return go(messages_set_flags_or_cancel(b, scope(1), {})); }},
      {"messages_move", [&] { return go(messages_move_or_cancel(b, scope(1), {})); }},
      {"messages_delete", [&] { return go(messages_delete_or_cancel(b, scope(1), {})); }},
      {"messages_junk", [&] { return go(messages_junk_or_cancel(b, scope(1), {})); }},
      {"remote_content_allow",
       [&] { return go(remote_content_allow_or_cancel(b, scope(1), a, {})); }},
      {"draft_save", [&] { return go(draft_save_or_cancel(b, scope(1), {})); }},
      {"draft_get", [&] { return go(draft_get_or_cancel(b, scope(1), a, i)); }},
      {"drafts_open", [&] { return go(drafts_open_or_cancel(b, scope(1))); }},
      {"draft_attach", [&] { return go(draft_attach_or_cancel(b, scope(1), a, i, {})); }},
      {"draft_detach", [&] { return go(draft_detach_or_cancel(b, scope(1), a, i, k)); }},
      {"draft_close", [&] { return go(draft_close_or_cancel(b, scope(1), a, i, true)); }},
      {"draft_delete", [&] { return go(draft_delete_or_cancel(b, scope(1), a, i)); }},
      {"compose_send", [&] { return go(compose_send_or_cancel(b, scope(1), {})); }},
      {"outbox_list", [&] { return go(outbox_list_or_cancel(b, scope(1), std::nullopt)); }},
      {"outbox_retry", [&] { return go(outbox_retry_or_cancel(b, scope(1), a, i)); }},
      {"outbox_cancel", [&] { return go(outbox_cancel_or_cancel(b, scope(1), a, i)); }},
      {"recipients_suggest", [&] { return go(recipients_suggest_or_cancel(b, scope(1), {})); }},
      {"calendar_range", [&] { return go(calendar_range_or_cancel(b, scope(1), {})); }},
      {"event_create", [&] { return go(event_create_or_cancel(b, scope(1), {})); }},
      {"event_update", [&] { return go(event_update_or_cancel(b, scope(1), {})); }},
      {"event_delete", [&] { return go(event_delete_or_cancel(b, scope(1), a, i)); }},
      {"occurrence_delete", [&] { return go(occurrence_delete_or_cancel(b, scope(1), a, i, k)); }},
      {"meeting_respond", [&] { return go(meeting_respond_or_cancel(b, scope(1), {})); }},
      {"contacts_page", [&] { return go(contacts_page_or_cancel(b, scope(1), {})); }},
      {"contact_create", [&] { return go(contact_create_or_cancel(b, scope(1), {})); }},
      {"contact_update", [&] { return go(contact_update_or_cancel(b, scope(1), {})); }},
      {"contact_delete", [&] { return go(contact_delete_or_cancel(b, scope(1), a, i)); }},
      {"import_file", [&] { return go(import_file_or_cancel(b, scope(1), "/tmp/a.ics")); }},
      {"import_commit", [&] { return go(import_commit_or_cancel(b, scope(1), {})); }},
      {"export_event", [&] { return go(export_event_or_cancel(b, scope(1), a, i)); }},
      {"export_contact", [&] { return go(export_contact_or_cancel(b, scope(1), a, i)); }},
      {"export_events", [&] { return go(export_events_or_cancel(b, scope(1), {})); }},
      {"export_contacts", [&] { return go(export_contacts_or_cancel(b, scope(1), {})); }},
      {"pim_draft_save", [&] { return go(pim_draft_save_or_cancel(b, scope(1), {})); }},
      {"pim_draft_list", [&] { return go(pim_draft_list_or_cancel(b, scope(1))); }},
      {"pim_draft_delete", [&] { return go(pim_draft_delete_or_cancel(b, scope(1), "k")); }},
      {"sync_now", [&] { return go(sync_now_or_cancel(b, scope(1), std::nullopt)); }},
      {"sync_status", [&] { return go(sync_status_or_cancel(b, scope(1))); }},
      {"settings_get", [&] { return go(settings_get_or_cancel(b, scope(1))); }},
      {"settings_set", [&] { return go(settings_set_or_cancel(b, scope(1), {})); }},
  };
  // Pins the size of the table, so that a case dropped by accident fails the test instead of
  // quietly narrowing it.
  ASSERT_EQ(cases.size(), 51u);
  std::vector<std::string> want_calls;
  for (const auto& c : cases) {
    // An operation without a script answers with an error that carries its own name. For draft_get
    // the text is "fake backend: draft_get not scripted", which shows that the body reached the
    // right operation and passed its error on.
    EXPECT_EQ(c.run(), fmt::format("fake backend: {} not scripted", c.op));
    want_calls.emplace_back(c.op);
  }
  // Comparing the whole list also shows that no body makes a second backend call.
  EXPECT_EQ(fake->calls(), want_calls);
  // Requests that end in an error give up their registry entries too.
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(CommandBodies, ArgumentsArePassedInOrder) {
  std::vector<std::int64_t> seen;
  fake->on_occurrence_delete = [&](std::int64_t a, std::int64_t i,
                                   std::int64_t s) -> model::Result<void> {
    // Stores the arguments as they arrive, so that two swapped ids of the same type show up in the
    // comparison; the compiler could not tell them apart.
    seen = {a, i, s};
    return {};
  };
  fake->on_attachment_path = [](std::int64_t a, std::int64_t m,
                                std::int64_t k) -> model::Result<std::filesystem::path> {
    // Puts all three ids into the path, so the result itself reveals their order.
    return std::filesystem::path(fmt::format("/cache/{}/{}/{}.pdf", a, m, k));
  };
  // The last value does not fit in 32 bits, so a narrowing on the way to the backend would show as
  // well.
  auto r1 = start(occurrence_delete_or_cancel(fake, scope(std::nullopt), 4, 5, 1700000000000));
  auto r2 = start(attachment_open_or_cancel(fake, scope(9), 1, 2, 3));
  drain(ctx);
  EXPECT_EQ(outcome(*r1), "ok");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{4, 5, 1700000000000}));
  ASSERT_EQ(outcome(*r2), "ok");
  // Opening an attachment hands back the path from the lookup unchanged: ids 1, 2 and 3 give
  // /cache/1/2/3.pdf.
  EXPECT_EQ(r2->value().value(), "/cache/1/2/3.pdf");
}

TEST_F(CommandBodies, CancelledBeforeTheFirstResumeNeverCallsTheBackend) {
  auto r = start(settings_get_or_cancel(fake, scope(7)));
  // One step is enough for the body to register itself but not to reach the backend; a full drain
  // here would already make the call.
  ctx.run_one();
  EXPECT_TRUE(requests.cancel("main", 7));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ((*r)->error().message, "cancelled");
  // The fake records a call as soon as an operation starts, so an empty list means that the
  // backend was not touched.
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(CommandBodies, AttachmentOpenCancelledDuringThePathLookup) {
  bool answered = false;
  fake->on_attachment_path = [&](std::int64_t, std::int64_t,
                                 std::int64_t) -> model::Result<std::filesystem::path> {
    // Set only when the scripted answer is produced, which is later than the moment the call is
    // recorded.
    answered = true;
    return std::filesystem::path("/cache/evil.exe");
  };
  runtime::CancellationToken gate;
  // Keeps the lookup waiting so that the cancel arrives while it is under way.
  fake->hold(gate);
  auto r = start(attachment_open_or_cancel(fake, scope(3), 1, 2, 3));
  drain(ctx);
  // The call is on record although its answer is still held back, so the body is known to be
  // waiting inside the lookup.
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"attachment_path"});
  EXPECT_TRUE(requests.cancel("main", 3));
  drain(ctx);
  EXPECT_EQ(outcome(*r), "cancelled");
  // Releasing the hold after the cancel gives a leftover lookup the chance to continue; only then
  // does the check that follows prove that it was dropped.
  fake->release_hold();
  drain(ctx);
  EXPECT_FALSE(answered);
}

TEST_F(CommandBodies, TwoWindowsWithOneRequestIdDoNotInterfere) {
  // Needs a script, because otherwise the surviving request would end with the "not scripted"
  // error instead of "ok".
  fake->on_settings_get = [] { return model::Result<model::Settings>(model::Settings{}); };
  runtime::CancellationToken gate;
  fake->hold(gate);
  auto main = start(settings_get_or_cancel(fake, scope(5, "main")));
  auto other = start(settings_get_or_cancel(fake, scope(5, "message-12")));
  drain(ctx);
  // Two entries for one id: the window name is part of the key, so neither request displaced the
  // other.
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests.cancel("main", 5));
  drain(ctx);
  EXPECT_EQ(outcome(*main), "cancelled");
  // Still pending, because the hold applies to this request too; the cancel in the other window
  // neither ended it nor let it go on.
  EXPECT_EQ(outcome(*other), "pending");
  fake->release_hold();
  drain(ctx);
  EXPECT_EQ(outcome(*other), "ok");
  // Both ways of ending, by cancel and by result, leave the registry empty.
  EXPECT_EQ(requests.size(), 0u);
}

TEST_F(CommandBodies, BackendErrorsKeepTheirKind) {
  fake->on_event_update = [](model::EventInput) -> model::Result<model::Event> {
    return std::unexpected(model::AppError{ErrorKind::Conflict, "the event changed on the server"});
  };
  auto r = start(event_update_or_cancel(fake, scope(2), {}));
  drain(ctx);
  ASSERT_TRUE(r->has_value());
  // The kind is checked as well as the text, because a caller can tell a conflict from a cancelled
  // request by it.
  EXPECT_EQ((*r)->error().kind, ErrorKind::Conflict);
  EXPECT_EQ((*r)->error().message, "the event changed on the server");
}

}  // namespace
}  // namespace morvane::ipc
