// Flag changes, moves, deletion and junk of ActiveSync folders, the server search over
// ActiveSync and its delivery task, recipient suggestions and directory photos, against a fake
// ActiveSync server on 127.0.0.1; IMAP moves whose answer is lost, against a scripted IMAP
// server there.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "morvane/backend/search_stream.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

#include "activesync/pending_ops.hpp"
#include "eas_engine_fixture.hpp"
#include "fake_server.hpp"
#include "imap_channel/imap_moves.hpp"
#include "mail/mail_changes.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
using eas::Element;
using eas::Tag;
using eas::testing::Response;
using model::FolderKind;
using testing::FakeEas;
using testing::wbxml;

namespace mv = eas::tags::move;
// Tags of the Search requests and answers that the tests build or read by hand. kSubject has
// another first number than the rest because a hit's properties use the mail tags.
constexpr Tag kSearch{15, 0x05}, kStore{15, 0x07}, kOptions{15, 0x0A}, kRange{15, 0x0B}, kStatus{15, 0x0C},
    kResponse{15, 0x0D}, kResult{15, 0x0E}, kProperties{15, 0x0F}, kLongId{15, 0x18}, kQuery{15, 0x09},
    kAnd{15, 0x13}, kFreeText{15, 0x15};
constexpr Tag kSubject{2, 0x14};

// Wraps the hits in an answer that reports status "1" both for the whole search and for its store.
// An empty list gives a store without any Result, which is a successful search with no hits.
Element search_answer(std::vector<Element> results) {
  Element store = Element(kStore).with_text(kStatus, "1");
  for (auto& r : results) store.push(std::move(r));
  return Element(kSearch).with_text(kStatus, "1").with(Element(kResponse).with(std::move(store)));
}
// Either id can be left out, because where a hit belongs is worked out from the two together and
// the tests need each combination.
Element search_result(std::optional<std::string> long_id, std::optional<std::string> collection, std::string subject) {
  Element r(kResult);
  if (collection) r.push(Element::leaf(eas::tags::airsync::CollectionId, *collection));
  if (long_id) r.push(Element::leaf(kLongId, *long_id));
  r.push(Element(kProperties).with_text(kSubject, subject));
  return r;
}

// Each tuple is the old message id, the status and the new id, as in {"5:1", "3", "6:1"}. With no
// new id the DstMsgId element is left out altogether rather than sent empty.
Element move_answer(std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> answers) {
  Element root(mv::MoveItems);
  for (auto& [src, status, dst] : answers) {
    Element r = Element(mv::Response).with_text(mv::SrcMsgId, src).with_text(mv::Status, status);
    if (dst) r.push(Element::leaf(mv::DstMsgId, *dst));
    root.push(std::move(r));
  }
  return root;
}

// Base of the tests here: start_with() puts a scripted ActiveSync server in place and starts the
// engine on it, the helpers write rows straight into the store, and the tests then compare the
// rows, the pending queue, the events and the requests the server saw.
class MailChanges : public testing::EasEngineTest {
 protected:
  // The server has to exist first because the engine is started with its address. Tests with a
  // table of cases call this once per case and then add their folders and messages again.
  void start_with(FakeEas::Handler handler) {
    fake = std::make_unique<FakeEas>(std::move(handler));
    start(fake->url());
  }

  // Writes the row directly, as though a synchronisation had brought it. Without a server id it is
  // a message the server does not know of. Returns 0 when the row could not be saved.
  std::int64_t add_message(std::int64_t folder, std::optional<std::string> server_id, std::string subject = "m",
                           store::Store* in = nullptr) {
    store::MessageUpsert m;
    m.server_id = std::move(server_id);
    m.subject = std::move(subject);
    // Each message is one millisecond later than the one before, so no two added by a test share a
    // date.
    m.date = 1700000000000 + static_cast<std::int64_t>(++messages_);
    auto ids = store::save_messages(in ? *in : st(), folder, {m}, false, std::nullopt);
    EXPECT_TRUE(ids && ids->size() == 1);
    return ids && !ids->empty() ? ids->front() : 0;
  }
  // value() throws when the row is gone, so a test that may have deleted the message asks stored()
  // first.
  model::MessageSummary summary(std::int64_t id) { return store::message_summary(st(), id).value(); }
  bool stored(std::int64_t id) { return store::message_summary(st(), id).has_value(); }

  // Gives the changed folders in the order they were announced. Draining takes the other kinds of
  // event out as well, so a test that needs those too must go through the events itself in one
  // pass.
  std::vector<std::int64_t> changed_folders(runtime::BroadcastReceiver<backend::CoreEvent>& rx) {
    std::vector<std::int64_t> out;
    for (auto& ev : testing::drain(rx)) {
      if (auto* f = std::get_if<backend::FolderChanged>(&ev)) out.push_back(f->folder_id);
    }
    return out;
  }

  std::unique_ptr<FakeEas> fake;
  int messages_ = 0;
};

// Answers 500 to whatever is asked, for tests whose work should get by without an answer from the
// ActiveSync server.
Response refuse_all(const std::string&, const Element&) { return {500, {}, ""}; }

TEST_F(MailChanges, FlagsOfActiveSyncMessagesAreQueuedOnePerMessageAndWakeThePushTask) {
  start_with(refuse_all);
  const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  const auto a = add_message(inbox, "5:1"), b = add_message(inbox, "5:2"), unsent = add_message(inbox, std::nullopt);
  auto rx = engine->subscribe();
  // The first flag, read, is set; the second is none and so left as it is. The third message has
  // no server id, which means there is nothing to tell the server about it.
  auto r = run(engine->messages_set_flags({account, {a, b, unsent}, true, std::nullopt}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(summary(a).read && summary(b).read && summary(unsent).read);
  // The unsent message is marked read in the store but gets no entry. The other two have one each,
  // in the order of the ids in the request.
  EXPECT_EQ(load_pending_ops(*rt), (std::vector<PendingOp>{PendingFlags{inbox, "5:1", true, std::nullopt},
                                                          PendingFlags{inbox, "5:2", true, std::nullopt}}));
  // The call only queues the changes and wakes the push task, which is why the server has seen no
  // request at this point. Three changed messages of one folder make a single FolderChanged.
  EXPECT_TRUE(rt->push_wake.pending());
  EXPECT_EQ(changed_folders(rx), std::vector<std::int64_t>{inbox});
  EXPECT_EQ(fake->seen().size(), 0u) << fake->dump();
}

TEST_F(MailChanges, ConcurrentFlagChangesLoseNoQueueEntry) {
  start_with(refuse_all);
  const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(add_message(inbox, fmt::format("5:{}", i)));
  // The changes alternate between the interactive and the background lane, so that additions to
  // the queue can overlap. If two of them read the same old queue and both wrote it back, one
  // entry would be lost.
  std::vector<std::future<model::Result<void>>> running;
  for (int i = 0; i < 50; ++i) {
    running.push_back(asio::co_spawn(engine->lanes().executor(i % 2 ? lane::background : lane::interactive),
                                     engine->messages_set_flags({account, {ids[i]}, std::nullopt, true}),
                                     asio::use_future));
  }
  // Every change has to be finished before the queue is read, or a late entry would look like a
  // lost one.
  for (auto& f : running) ASSERT_TRUE(f.get());
  auto queue = load_pending_ops(*rt);
  ASSERT_EQ(queue.size(), 50u);
  // The size alone would not show one entry doubled and another lost; fifty different server ids
  // do.
  std::set<std::string> sids;
  for (const auto& op : queue) sids.insert(std::get<PendingFlags>(op).server_id);
  EXPECT_EQ(sids.size(), 50u);
}

// What each MoveItems answer does to two messages of the inbox moved to Archive.
TEST_F(MailChanges, MoveItemsAnswersDecideWhatMovesLocally) {
  using Answer = std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>;
  // Status "3" counts as moved; "2" and "1" leave the message where it was. One moved message is
  // enough for the call to succeed, and it fails when none moved. A message moved without a
  // DstMsgId changes folder but keeps its old key, so "5:1" stays "5:1" in Archive.
  struct Case {
    std::string name;
    Answer answer;
    bool ok;
    std::optional<std::string> a_after, b_after;  // the new server id, none when not moved
  } cases[] = {
      {"moved, one without DstMsgId", {{"5:1", "3", std::nullopt}, {"5:2", "3", "6:9"}}, true, "5:1", "6:9"},
      {"one of two refused", {{"5:1", "3", "6:1"}, {"5:2", "2", std::nullopt}}, true, "6:1", std::nullopt},
      {"none moved", {{"5:1", "2", std::nullopt}, {"5:2", "1", std::nullopt}}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the case by reference, which holds because the next case replaces this
    // server before it uses its own answer.
    start_with([&](const std::string& cmd, const Element&) {
      return cmd == "MoveItems" ? wbxml(move_answer(c.answer)) : Response{500, {}, ""};
    });
    const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
    const auto archive = add_folder("6", "Archive", FolderKind::User, 12);
    const auto a = add_message(inbox, "5:1"), b = add_message(inbox, "5:2");
    auto rx = engine->subscribe();
    auto r = run(engine->messages_move({account, {a, b}, archive}));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    // When nothing moved no folder may be announced as changed; otherwise the source is announced
    // first and the target second.
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, model::ErrorKind::Server);
      EXPECT_EQ(r.error().message, "the server refused the move");
      EXPECT_TRUE(changed_folders(rx).empty());
    } else {
      EXPECT_EQ(changed_folders(rx), (std::vector<std::int64_t>{inbox, archive}));
    }
    // An empty "after" means the message must still be in the inbox under its old key. In the
    // second case the first message ends in Archive as "6:1" and the second stays in Inbox as
    // "5:2".
    for (auto [id, after, before] : {std::tuple{a, c.a_after, "5:1"}, std::tuple{b, c.b_after, "5:2"}}) {
      const auto s = summary(id);
      EXPECT_EQ(s.folder_id, after ? archive : inbox) << id;
      EXPECT_EQ(s.key, after ? *after : std::string(before)) << id;
    }
    // Both messages travel in one request, and the folders are named in it by their server ids "5"
    // and "6", not by their row ids.
    auto sent = fake->seen("MoveItems");
    ASSERT_EQ(sent.size(), 1u);
    auto moves = sent[0].body.children_with(mv::Move);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1]->child_text(mv::SrcMsgId), "5:2");
    EXPECT_EQ(moves[1]->child_text(mv::SrcFldId), "5");
    EXPECT_EQ(moves[1]->child_text(mv::DstFldId), "6");
  }
}

// 250 messages go in batches of at most 100, each batch done reported as progress of the
// target folder; what the batches before a failure moved stays moved, and the error says how many.
TEST_F(MailChanges, AManyMessageMoveGoesInBatchesAndAFailureLaterOnSaysWhatMoved) {
  // Counts the MoveItems requests of one case. It is set back before the case's server starts, so
  // that three means the third batch of that case.
  std::atomic<int> requests{0};
  for (const bool third_fails : {false, true}) {
    SCOPED_TRACE(third_fails ? "the third batch fails" : "every batch answered");
    requests = 0;
    start_with([&](const std::string& cmd, const Element& body) {
      if (cmd != "MoveItems") return Response{500, {}, ""};
      // The increment stands before the && so that requests are counted in both cases, including
      // the one in which nothing fails.
      if (++requests == 3 && third_fails) return Response{503, {}, "busy"};
      Element root(mv::MoveItems);
      for (const Element* m : body.children_with(mv::Move)) {
        const std::string src = m->child_text(mv::SrcMsgId).value_or("");
        // Only the folder part of the id changes: "5:249" is answered with "6:249", so the new key
        // of a row shows that its own answer was applied to it.
        root.push(Element(mv::Response).with_text(mv::SrcMsgId, src).with_text(mv::Status, "3").with_text(mv::DstMsgId, "6" + src.substr(1)));
      }
      return wbxml(root);
    });
    const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
    const auto archive = add_folder("6", "Archive", FolderKind::User, 12);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(add_message(inbox, fmt::format("5:{}", i)));
    auto rx = engine->subscribe();
    auto r = run(engine->messages_move({account, ids, archive}));
    std::vector<std::size_t> sizes;
    // The sizes are the same in both cases: the failing batch of 50 was sent once and is not tried
    // again.
    for (const auto& s : fake->seen("MoveItems")) sizes.push_back(s.body.children_with(mv::Move).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    std::size_t in_archive = 0;
    for (const auto id : ids) in_archive += summary(id).folder_id == archive;
    std::vector<std::int64_t> changed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // Both kinds of event are picked out in one pass, because draining the receiver a second time
    // would find nothing.
    for (auto& ev : testing::drain(rx)) {
      if (auto* f = std::get_if<backend::FolderChanged>(&ev)) changed.push_back(f->folder_id);
      if (auto* p = std::get_if<backend::SyncProgress>(&ev)) {
        EXPECT_EQ(p->account_id, account);
        EXPECT_EQ(p->folder_id, archive);
        progress.emplace_back(p->done, p->total);
      }
    }
    // Each folder is announced once for the whole move, not once per batch, and also when the last
    // batch failed, since 200 messages did change folder by then.
    EXPECT_EQ(changed, (std::vector<std::int64_t>{inbox, archive}));
    using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Progress counts messages done after a batch was answered. The failed third batch therefore
    // adds no step, and the last report stays at 200 of 250.
    const Steps expected = third_fails ? Steps{{100, 250}, {200, 250}} : Steps{{100, 250}, {200, 250}, {250, 250}};
    EXPECT_EQ(progress, expected);
    if (!third_fails) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(in_archive, 250u);
      EXPECT_EQ(summary(ids[249]).key, "6:249");
    } else {
      ASSERT_FALSE(r);
      // rfind from position 0 tests for a prefix. What follows it is the cause of the failure,
      // which the test leaves open.
      EXPECT_EQ(r.error().message.rfind("200 of 250 messages were moved; the rest were not: ", 0), 0u) << r.error().message;
      EXPECT_EQ(in_archive, 200u);
      // Index 200 is the first message of the third batch, so the line between moved and not moved
      // lies exactly at the batch border.
      EXPECT_EQ(summary(ids[200]).folder_id, inbox);
    }
  }
}

TEST_F(MailChanges, MovingIntoALocalFolderIsRefusedAndSendsNothing) {
  start_with(refuse_all);
  const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  const auto a = add_message(inbox, "5:1");
  // The folder is inserted with plain SQL, marked local and without a server id. The engine has to
  // refuse it as a target before it sends anything, as the server knows no such folder.
  ASSERT_TRUE(st().write(store::WriteQueue::Foreground, false, [](store::Connection& conn) -> model::Result<bool> {
    if (auto r = conn.exec("INSERT INTO folders(id, name, kind, local) VALUES (900, 'Kept', 'user', 1)"); !r)
      return std::unexpected(model::AppError::make(model::ErrorKind::Io, "insert"));
    return true;
  }));
  auto r = run(engine->messages_move({account, {a}, 900}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Invalid);
  EXPECT_EQ(r.error().message, "moving into local folders goes through transfers");
  EXPECT_EQ(summary(a).folder_id, inbox);
  EXPECT_EQ(fake->seen().size(), 0u);
}

// Deletion: to the trash by a move, for good when in the trash already, asked so, or when the
// account has no trash folder.
TEST_F(MailChanges, DeletionMovesToTrashOrQueuesTheFinalDelete) {
  // With a trash folder, a second message that already lies in it is deleted in the same call, so
  // one request covers both the move and the final delete. Without one, or when asked to delete
  // for good, no move may be sent at all.
  struct Case {
    std::string name;
    bool permanent, has_trash;
  } cases[] = {{"to the trash", false, true}, {"permanent", true, true}, {"no trash folder", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with([](const std::string& cmd, const Element& body) {
      if (cmd != "MoveItems") return Response{500, {}, ""};
      Element answer(mv::MoveItems);
      for (const Element* m : body.children_with(mv::Move)) {
        const auto src = m->child_text(mv::SrcMsgId).value_or("");
        // The new id is the old one with a "T" before it, as in "T5:1", so a row with that key
        // must have taken it from the answer.
        answer.push(Element(mv::Response).with_text(mv::SrcMsgId, src).with_text(mv::Status, "3").with_text(
            mv::DstMsgId, "T" + src));
      }
      return wbxml(answer);
    });
    const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
    // Zero means there is no such folder, and likewise below that no message was put in it.
    const auto trash = c.has_trash ? add_folder("4", "Trash", FolderKind::Trash, 4) : 0;
    const auto a = add_message(inbox, "5:1");
    const auto in_trash = c.has_trash ? add_message(trash, "4:1") : 0;
    std::vector<std::int64_t> ids{a};
    if (in_trash) ids.push_back(in_trash);
    auto rx = engine->subscribe();
    auto r = run(engine->messages_delete({account, ids, c.permanent}));
    ASSERT_TRUE(r) << r.error().message;
    std::vector<PendingOp> expected;
    // A final delete takes the row out of the store at once and leaves a PendingDelete with the
    // folder and server id, which is all that is left to tell the server by. A move to the trash
    // leaves no such entry.
    if (c.permanent || !c.has_trash) {
      EXPECT_FALSE(stored(a));
      expected.push_back(PendingDelete{inbox, "5:1"});
      EXPECT_EQ(fake->count("MoveItems"), 0u);
    } else {
      EXPECT_EQ(summary(a).folder_id, trash);
      EXPECT_EQ(summary(a).key, "T5:1");
    }
    if (in_trash) {
      EXPECT_FALSE(stored(in_trash));
      expected.push_back(PendingDelete{trash, "4:1"});
    }
    // The entries follow the order of the ids in the request. In the first case just the message
    // that was in the trash is queued, as the other one was moved.
    EXPECT_EQ(load_pending_ops(*rt), expected);
    // Holds for all three cases, since each queues at least one delete that the push task has to
    // send.
    EXPECT_TRUE(rt->push_wake.pending());
    EXPECT_FALSE(changed_folders(rx).empty());
  }
}

TEST_F(MailChanges, JunkNeedsAJunkFolderAndNotJunkGoesToTheInbox) {
  start_with([](const std::string& cmd, const Element&) {
    return cmd == "MoveItems" ? wbxml(move_answer({{"6:1", "3", "5:7"}})) : Response{500, {}, ""};
  });
  const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  const auto archive = add_folder("6", "Archive", FolderKind::User, 12);
  const auto a = add_message(archive, "6:1");
  // The last argument says whether the messages are junk. With no Junk folder to move to, the call
  // fails before any request is sent.
  auto junk = run(engine->messages_junk({account, {a}, true}));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(junk.error().message, "the server has no Junk folder for this account");
  EXPECT_EQ(fake->seen().size(), 0u);
  // Taking a message out of junk is an ordinary move whose target is the inbox, here from Archive,
  // so the message need not lie in a Junk folder.
  auto back = run(engine->messages_junk({account, {a}, false}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(summary(a).folder_id, inbox);
  EXPECT_EQ(fake->seen("MoveItems").at(0).body.children_with(mv::Move).at(0)->child_text(mv::DstFldId), "5");
}

TEST_F(MailChanges, SearchRangeFollowsTheClampedLimit) {
  start_with([](const std::string& cmd, const Element&) {
    return cmd == "Search" ? wbxml(search_answer({})) : Response{500, {}, ""};
  });
  // The range is inclusive and starts at 0, so its end is the limit less one. A limit of 0 is
  // raised to 10 and gives "0-9", 500 is cut to 100 and gives "0-99", and 25 passes unchanged as
  // "0-24".
  for (auto [limit, range] : {std::pair{0u, "0-9"}, std::pair{500u, "0-99"}, std::pair{25u, "0-24"}}) {
    model::SearchQuery q;
    q.text = "report";
    q.limit = limit;
    auto r = run(server_search(*engine, rt, q));
    ASSERT_TRUE(r) << r.error().message;
    // The server is kept for the three limits, so its list of requests grows; the last one is the
    // one just made.
    const auto sent = fake->seen("Search");
    ASSERT_FALSE(sent.empty());
    const Element* options = sent.back().body.find_path({kStore, kOptions});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->child_text(kRange), range);
    const Element* conditions = sent.back().body.find_path({kStore, kQuery, kAnd});
    ASSERT_TRUE(conditions);
    EXPECT_EQ(conditions->child_text(kFreeText), "report");
    // Without a CollectionId the request is not narrowed to one folder.
    EXPECT_FALSE(conditions->child(eas::tags::airsync::CollectionId));
  }
}

// Where each hit lands: the LongId's folder part unless a CollectionId names another; a hit
// without "+" is passed over; a hit not stored yet is stored, a stored one is found again.
TEST_F(MailChanges, SearchHitsArePlacedByLongIdAndCollectionIdAndStored) {
  // Five hits of which three survive. "noplus" is dropped although it has a CollectionId, and
  // "99+x" is dropped because the account has no folder 99. The first two share the id part "abc"
  // but land in different folders, so they are two messages.
  start_with([](const std::string& cmd, const Element&) {
    if (cmd != "Search") return Response{500, {}, ""};
    return wbxml(search_answer({search_result("5+abc", std::nullopt, "first"),
                                search_result("5+abc", "7", "second"), search_result("noplus", "5", "third"),
                                search_result("5+known", std::nullopt, "ignored, stored already"),
                                search_result("99+x", std::nullopt, "no such folder")}));
  });
  const auto five = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  const auto seven = add_folder("7", "Archive", FolderKind::User, 12);
  // Stored beforehand under the key that the fourth hit refers to, with another subject, to show
  // which of the two the search returns.
  const auto known = add_message(five, "known", "stored subject");
  model::SearchQuery q;
  q.text = "x";
  auto r = run(server_search(*engine, rt, q));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].folder_id, five);
  EXPECT_EQ((*r)[0].key, "abc");
  EXPECT_EQ((*r)[0].subject, "first");
  EXPECT_EQ((*r)[1].folder_id, seven);
  EXPECT_EQ((*r)[1].subject, "second");
  // The row that was there already is returned as it stands: neither a second row nor the subject
  // from the answer replaces it.
  EXPECT_EQ((*r)[2].id, known);
  EXPECT_EQ((*r)[2].subject, "stored subject");
  // The hit can be found by its server id afterwards, and under the same row id the search
  // returned.
  EXPECT_EQ(store::message_id_by_server_id(st(), five, "abc").value(), (*r)[0].id);

  // The id is cut at its first "+", so a later one stays in the message part: "5+a+b" gives folder
  // "5" and message "a+b". A CollectionId replaces the folder part, but cannot make up for a
  // LongId that is missing or has no "+".
  EXPECT_EQ(search_hit_place("5+abc", std::nullopt), (SearchHitPlace{"5", "abc"}));
  EXPECT_EQ(search_hit_place("5+abc", "7"), (SearchHitPlace{"7", "abc"}));
  EXPECT_EQ(search_hit_place("5+a+b", std::nullopt), (SearchHitPlace{"5", "a+b"}));
  EXPECT_FALSE(search_hit_place("noplus", "7"));
  EXPECT_FALSE(search_hit_place(std::nullopt, "7"));
}

TEST_F(MailChanges, SearchFailuresKeepTheirKinds) {
  // Three answers that arrive with HTTP success and still are failures: nothing in the body, no
  // Store, and a Store that reports status "3". The test looks for the text anywhere in the error,
  // so the wording around it may change.
  struct Case {
    std::string name;
    Response answer;
    std::string message;
  } cases[] = {
      {"empty body", {200, {}, ""}, "empty Search response"},
      {"no store", wbxml(Element(kSearch).with_text(kStatus, "1")), "Search has no Store"},
      {"store status", wbxml(Element(kSearch).with_text(kStatus, "1").with(Element(kResponse).with(
                                 Element(kStore).with_text(kStatus, "3")))),
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with([&](const std::string&, const Element&) { return c.answer; });
    model::SearchQuery q;
    q.text = "x";
    auto r = run(server_search(*engine, rt, q));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, model::ErrorKind::Server);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

// The delivery of one search: local batches first (done cleared), then the server hits not
// delivered yet per account, then one empty final batch.
class SearchDelivery : public MailChanges {
 protected:
  struct Outcome {
    std::vector<model::SearchBatch> batches;
  };

  // Sets just the account and the row id, which is enough to tell one hit from another when
  // repeats are dropped.
  model::MessageSummary hit(std::int64_t account_id, std::int64_t id) {
    model::MessageSummary s;
    s.account_id = account_id;
    s.id = id;
    return s;
  }
  // A runtime with an id and nothing behind it. This works because the tests pass their own search
  // function, which reads at most the account id from it.
  std::shared_ptr<AccountRuntime> fake_runtime(std::int64_t id) {
    return std::make_shared<AccountRuntime>(AccountRuntime::Parts{id, nullptr, nullptr, nullptr});
  }

  // Runs the task over the local batches and the accounts; the batches the caller receives.
  std::vector<model::SearchBatch> deliver(std::vector<model::SearchBatch> local_batches,
                                          std::vector<std::shared_ptr<AccountRuntime>> accounts, ServerSearchFn fn,
                                          model::SearchQuery query, runtime::CancellationToken token = {},
                                          std::function<void(const model::SearchBatch&)> on_batch = {}) {
    // The local batches are queued before the task starts, so their number must stay within the
    // channel's capacity of 64.
    auto [ltx, lrx] = runtime::make_channel<model::SearchBatch>(64);
    for (auto& b : local_batches) EXPECT_TRUE(ltx.try_send(std::move(b)));
    { auto closing = std::move(ltx); }
    // The sender was moved into a block that ended at once, which closes the channel. The task
    // therefore receives the queued batches and then the end of the local search, as from a real
    // one.
    store::SearchStream local{std::move(lrx), runtime::CancellationToken(), query.request_id};
    auto [tx, stream] = backend::make_search_stream(query.request_id, token);
    // The task runs on the search lane while the test receives below. It owns the sending end, so
    // the receiving loop ends when the task is over, whether or not a final batch was sent.
    engine->lanes().spawn(lane::search, server_search_task(token, std::move(local), std::move(tx), std::move(accounts),
                                                            query, std::move(fn)));
    std::vector<model::SearchBatch> out;
    for (;;) {
      auto next = run(stream.batches.recv());
      if (!next) break;
      if (on_batch) on_batch(*next);
      out.push_back(std::move(*next));
    }
    return out;
  }
};

TEST_F(SearchDelivery, AHitDeliveredLocallyIsNotSentAgainAndOnlyTheFinalBatchIsDone) {
  start_with(refuse_all);
  model::SearchQuery q;
  q.request_id = 7;
  q.text = "x";
  // Two local batches: one with the hits 10 and 11, then a closing one with a total and done set.
  // The second is how a local search ends when no server is asked.
  model::SearchBatch first{7, model::SearchSource::Local, {hit(1, 10), hit(1, 11)}, std::nullopt, 1, false};
  model::SearchBatch closing{7, model::SearchSource::Local, {}, 2u, 1, true};
  ServerSearchFn fn = [this](std::shared_ptr<AccountRuntime> a, model::SearchQuery)
      -> asio::awaitable<model::Result<std::vector<model::MessageSummary>>> {
    // The same message again, and a repeat within the server's own list.
    co_return std::vector{hit(a->account_id, 11), hit(a->account_id, 12), hit(a->account_id, 12)};
  };
  auto got = deliver({first, closing}, {fake_runtime(1)}, fn, q);
  // The four batches are the two local ones, one from the server and the final one.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].items.size(), 2u);
  EXPECT_FALSE(got[0].done);
  // This batch came in marked done. The mark has to be cleared, as a caller that stops at the
  // first done batch would miss the server's hits; its total is passed on unchanged.
  EXPECT_FALSE(got[1].done);
  EXPECT_EQ(got[1].total, 2u);
  EXPECT_EQ(got[2].source, model::SearchSource::Server);
  // Of the server's 11, 12 and 12 just one 12 is left: 11 was delivered by the local search and
  // the second 12 repeats the first.
  ASSERT_EQ(got[2].items.size(), 1u);
  EXPECT_EQ(got[2].items[0].id, 12);
  EXPECT_EQ(got[2].account_id, 1);
  EXPECT_FALSE(got[2].done);
  EXPECT_TRUE(got[3].done);
  EXPECT_TRUE(got[3].items.empty());
  EXPECT_EQ(got[3].source, model::SearchSource::Server);
  // The query names no account, so the final batch carries 0 rather than the account searched
  // last.
  EXPECT_EQ(got[3].account_id, 0);
}

TEST_F(SearchDelivery, TheServerIsAskedTheFreeTextAndItsHitsHeldToTheFilters) {
  start_with(refuse_all);
  model::SearchQuery q;
  q.request_id = 9;
  // Words, a quoted phrase and filters mixed in one text. The server gets the word and the phrase;
  // the filters and the excluded word are left out of its question, and its hits are checked here
  // instead.
  q.text = "budget is:unread -draft has:attachment \"rack 14\" after:2024-03-05";
  // Written with a capital while the address in the hits is in small letters, so the comparison
  // must not depend on case.
  q.from = "Ann";
  const auto make = [this](std::int64_t id, bool read, bool attachments, std::string email, std::int64_t date) {
    model::MessageSummary s = hit(1, id);
    s.read = read;
    s.has_attachments = attachments;
    s.from.email = std::move(email);
    s.date = date;
    return s;
  };
  // "after" leaves out the day it names: the first moment that passes is midnight at the start of
  // 6 March, and the hit dated one millisecond earlier is refused.
  constexpr std::int64_t kMar6 = 1'709'683'200'000;  // 2024-03-06 00:00 UTC
  std::vector<std::string> asked;
  // Five hits of which the first meets every filter. Each of the others breaks exactly one, so a
  // filter that is not applied shows up as one extra item.
  ServerSearchFn fn = [&](std::shared_ptr<AccountRuntime>, model::SearchQuery sq)
      -> asio::awaitable<model::Result<std::vector<model::MessageSummary>>> {
    asked.push_back(sq.text);
    co_return std::vector{make(20, false, true, "ann@x.org", kMar6),     // passes
                          make(21, true, true, "ann@x.org", kMar6),      // read
                          make(22, false, false, "ann@x.org", kMar6),    // no attachment
                          make(23, false, true, "bob@y.org", kMar6),     // another sender
                          make(24, false, true, "ann@x.org", kMar6 - 1)};  // too early
  };
  auto got = deliver({{9, model::SearchSource::Local, {}, 0u, 1, true}}, {fake_runtime(1)}, fn, q);
  EXPECT_EQ(asked, std::vector<std::string>{"budget \"rack 14\""});
  // The empty local batch, the server's batch with the one hit left, and the final batch.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[1].items.size(), 1u);
  EXPECT_EQ(got[1].items[0].id, 20);
  EXPECT_TRUE(got[2].done);
}

TEST_F(SearchDelivery, FailingAccountsStillGiveTheFinalBatch) {
  start_with(refuse_all);
  model::SearchQuery q;
  q.request_id = 8;
  q.text = "x";
  // The query names account 3, and this is what the final batch must carry, whichever accounts
  // were asked and failed.
  q.account_id = 3;
  ServerSearchFn fn = [](std::shared_ptr<AccountRuntime>, model::SearchQuery)
      -> asio::awaitable<model::Result<std::vector<model::MessageSummary>>> {
    co_return model::fail(model::AppError::make(model::ErrorKind::Network, "down"));
  };
  auto got = deliver({{8, model::SearchSource::Local, {hit(3, 1)}, std::nullopt, 3, true}},
                     {fake_runtime(3), fake_runtime(4)}, fn, q);
  // Two failing accounts add no batch and no error to the stream: the caller gets the local hits
  // and then the final batch, so it is not left waiting.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, model::SearchSource::Local);
  EXPECT_FALSE(got[0].done);
  EXPECT_TRUE(got[1].done);
  EXPECT_EQ(got[1].account_id, 3);
}

TEST_F(SearchDelivery, CancellingDuringTheServerPhaseSendsNoFinalBatch) {
  start_with(refuse_all);
  model::SearchQuery q;
  q.request_id = 9;
  q.text = "x";
  runtime::CancellationToken token;
  // Set in the search function and read by the cancelling thread, hence atomic. It makes sure the
  // cancel comes in the server phase and not before it.
  std::atomic<bool> server_started{false};
  ServerSearchFn fn = [&](std::shared_ptr<AccountRuntime>, model::SearchQuery)
      -> asio::awaitable<model::Result<std::vector<model::MessageSummary>>> {
    server_started = true;
    // The wait is far longer than the test should take, so the stream ends soon only if the cancel
    // cuts through a search that is still running.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::vector<model::MessageSummary>{};
  };
  // A thread of its own is needed because this one is blocked in deliver() until the stream ends.
  std::thread canceller([&] {
    while (!server_started) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    token.cancel();
  });
  auto got = deliver({{9, model::SearchSource::Local, {hit(1, 1)}, std::nullopt, 1, true}}, {fake_runtime(1)}, fn, q,
                     token);
  // Joined before the flag and the token it refers to go out of scope.
  canceller.join();
  // The local batch had been delivered before the cancel. After it the stream simply closes, which
  // tells the caller that the search was broken off and not completed.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, model::SearchSource::Local);
}

// Cancelled while it waits for local batches: the local search's producers go as its token fires
// (their senders dropped), which wakes the abandoned wait after the task has ended; that wait
// must not find the task's stream destroyed under it.
TEST_F(SearchDelivery, CancellingWhileLocalBatchesAreAwaitedEndsTheTaskCleanly) {
  start_with(refuse_all);
  model::SearchQuery q;
  q.request_id = 11;
  q.text = "x";
  auto [ltx, lrx] = runtime::make_channel<model::SearchBatch>(64);
  // Held in an optional so that the waker below can destroy the sender, which closes the channel,
  // while this variable lives on.
  std::optional<runtime::ChannelSender<model::SearchBatch>> producer(std::move(ltx));
  runtime::CancellationToken local_token;
  // Plays the part of the local search: when its token fires, its sender goes. That in turn wakes
  // a receiver that is waiting on the channel.
  runtime::detail::TokenAccess::add_waker(local_token, [&producer](runtime::detail::ErrorCode) { producer.reset(); });
  // Not marked done, so the task passes it on and then goes back to wait for another local batch,
  // which is the state the cancel has to meet.
  ASSERT_TRUE(producer->try_send({11, model::SearchSource::Local, {hit(1, 1)}, std::nullopt, 1, false}));
  runtime::CancellationToken token;
  auto [tx, stream] = backend::make_search_stream(q.request_id, token);
  ServerSearchFn fn = [](std::shared_ptr<AccountRuntime>, model::SearchQuery)
      -> asio::awaitable<model::Result<std::vector<model::MessageSummary>>> { co_return std::vector<model::MessageSummary>{}; };
  engine->lanes().spawn(lane::search, server_search_task(token, {std::move(lrx), local_token, q.request_id}, std::move(tx),
                                                          {fake_runtime(1)}, q, std::move(fn)));
  // Receiving this batch shows that the task has started and has dealt with the first batch.
  auto first = run(stream.batches.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), 1u);
  // The task is back waiting for the next local batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.cancel();
  // The stream ends without a final batch. The empty producer checked next shows that the task
  // also cancelled the local search through its token.
  EXPECT_FALSE(run(stream.batches.recv()));
  EXPECT_FALSE(producer);
  // The abandoned wait wakes and unwinds on the search lane meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The whole operation over the fake server: a blank text keeps the local stream; a real one
// adds the server's hit and the final batch.
TEST_F(MailChanges, SearchOperationWidensToTheServerOnlyForARealText) {
  start_with([](const std::string& cmd, const Element&) {
    if (cmd != "Search") return Response{500, {}, ""};
    return wbxml(search_answer({search_result("5+far", std::nullopt, "quarterly far away")}));
  });
  const auto inbox = add_folder("5", "Inbox", FolderKind::Inbox, 2);
  add_message(inbox, "near", "quarterly nearby");
  // Runs one search and gathers its batches up to the one marked done, or up to the end of the
  // stream if none is. An empty result means that the search itself failed.
  auto collect = [&](model::SearchQuery q) {
    auto stream = run([&]() -> asio::awaitable<std::optional<backend::SearchStream>> {
      auto r = co_await engine->search(q);
      EXPECT_TRUE(r) << r.error().message;
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }());
    std::vector<model::SearchBatch> out;
    if (!stream) return out;
    for (;;) {
      auto b = run(stream->batches.recv());
      if (!b) break;
      out.push_back(std::move(*b));
      if (out.back().done) break;
    }
    return out;
  };
  // The server is asked for, but the text is blank. The last batch is then a local one with done
  // still set, and no Search request goes out.
  model::SearchQuery blank;
  blank.text = "   ";
  blank.server = true;
  blank.limit = 50;
  auto local_only = collect(blank);
  ASSERT_FALSE(local_only.empty());
  EXPECT_EQ(local_only.back().source, model::SearchSource::Local);
  EXPECT_TRUE(local_only.back().done);
  EXPECT_EQ(fake->count("Search"), 0u);

  model::SearchQuery q;
  q.request_id = 4;
  q.text = "quarterly";
  q.server = true;
  q.limit = 50;
  auto got = collect(q);
  // At least one local batch and the final one. How many batches the local search splits its hits
  // into is left open.
  ASSERT_GE(got.size(), 2u);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i].done);
  EXPECT_TRUE(got.back().done);
  EXPECT_EQ(got.back().account_id, 0);
  std::vector<std::string> server_subjects;
  for (const auto& b : got) {
    if (b.source != model::SearchSource::Server) continue;
    for (const auto& s : b.items) server_subjects.push_back(s.subject);
  }
  // The stored message matches the word as well, but came from the local search; only the hit that
  // was not stored before counts as the server's.
  EXPECT_EQ(server_subjects, std::vector<std::string>{"quarterly far away"});
}

TEST_F(MailChanges, SuggestionsPutTheNamedAccountFirstAndListAnAddressOnce) {
  start_with(refuse_all);
  const auto contacts = add_folder("9", "Contacts", FolderKind::Contacts, 9);
  // The store with id 0 holds the local contacts, so suggestions from it carry account 0.
  auto local = engine->stores().get(0).value();
  ASSERT_TRUE(store::write_upsert_folders(*local, {{"L9", "Local contacts", "0", 9, FolderKind::Contacts}}));
  const auto local_folder = store::folder_id_by_server_id(*local, "L9").value().value();
  auto contact = [](std::int64_t folder, std::string name, std::vector<std::string> emails) {
    model::Contact c;
    c.folder_id = folder;
    c.display_name = std::move(name);
    c.emails = std::move(emails);
    return c;
  };
  // The same address stands in the local store and in the account's, in different spellings. Which
  // spelling comes back shows which store was taken first, and that case does not matter when
  // repeats are dropped.
  ASSERT_TRUE(store::write_upsert_contact(*local, contact(local_folder, "Bob Local", {"Bob@Example.com"}), "l1"));
  ASSERT_TRUE(store::write_upsert_contact(st(), contact(contacts, "Bob Account", {"bob@example.COM", "b2@x.org"}), "a1"));
  ASSERT_TRUE(store::write_upsert_contact(st(), contact(contacts, "", {"bo@x.org"}), "a2"));

  auto named = run(engine->recipients_suggest({"bo", account, 10}));
  ASSERT_TRUE(named) << named.error().message;
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& s : *named) got.emplace_back(s.addr.email, s.account_id);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"bo@x.org", account}, {"bob@example.COM", account}, {"b2@x.org", account}}));
  // A contact with an empty display name gives a suggestion without a name, not one with an empty
  // name.
  EXPECT_FALSE(named->front().addr.name);
  EXPECT_EQ((*named)[1].addr.name, "Bob Account");
  EXPECT_EQ((*named)[1].source, model::SuggestionSource::Contact);

  auto unnamed = run(engine->recipients_suggest({"bob", std::nullopt, 10}));
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->size(), 2u);
  EXPECT_EQ((*unnamed)[0].addr.email, "Bob@Example.com");
  EXPECT_EQ((*unnamed)[0].account_id, 0);
  EXPECT_EQ((*unnamed)[1].addr.email, "b2@x.org");

  // A limit of 0 is raised to 1, and an empty text matches, so one suggestion comes back instead
  // of none.
  auto one = run(engine->recipients_suggest({"", std::nullopt, 0}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// The directory photo: the scripted server answers with the bytes libwbxml2 makes of the
// answer document, so the reader is checked against an independent encoder.
class GalPhotos : public MailChanges {
 protected:
  // Runs the xml2wbxml tool on a temporary file and returns what it wrote. The result is empty
  // when the tool is not installed or fails, which SetUp takes as the reason to skip. The process
  // id in the names keeps test processes running side by side apart.
  static std::string xml2wbxml(const std::string& xml) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in = dir / fmt::format("morvane-gal-{}.xml", ::getpid());
    const auto out = dir / fmt::format("morvane-gal-{}.wbxml", ::getpid());
    // The stream is a temporary that closes at the end of this statement, so the document is
    // written out before the tool reads it.
    std::ofstream(in) << xml;
    const std::string cmd = fmt::format("xml2wbxml -v 1.3 -n -o {} {} >/dev/null 2>&1", out.string(), in.string());
    std::string bytes;
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream f(out, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
  }
  // A directory answer with a single entry and its picture. The address and the picture data are
  // put in as given, so they must need no XML escaping.
  static std::string picture_answer(const std::string& email, const std::string& base64) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD ActiveSync//EN\" "
        "\"http://www.microsoft.com/\">\n"
        "<Search xmlns=\"Search:\" xmlns:gal=\"Gal:\"><Status>1</Status><Response><Store><Status>1</Status>"
        "<Result><Properties><gal:DisplayName>Bob</gal:DisplayName><gal:EmailAddress>{}</gal:EmailAddress>"
        "<gal:Picture><gal:Status>1</gal:Status><gal:Data>{}</gal:Data></gal:Picture></Properties></Result>"
        "<Range>0-0</Range><Total>1</Total></Store></Response></Search>",
        email, base64);
  }

  void SetUp() override {
    MailChanges::SetUp();
    // The picture data has a space in the middle and a line break at the end, so the reader has to
    // pass over white space in the base64. The address has capitals, unlike the one the tests ask
    // for.
    answer_ = xml2wbxml(picture_answer("Bob@Example.com", "iVBO Rw0K\n"));
    // A skip in SetUp also keeps the test body from running, so no test goes on with an empty
    // answer.
    if (answer_.empty()) GTEST_SKIP() << "libwbxml2-utils (xml2wbxml) not installed";
  }
  // The delay holds back each Search answer, so that a test can have a second request arrive while
  // the first is still open.
  void start_gal(std::chrono::milliseconds delay = {}) {
    start_with([this, delay](const std::string& cmd, const Element&) {
      if (cmd != "Search") return Response{500, {}, ""};
      std::this_thread::sleep_for(delay);
      return Response{200, {{"Content-Type", "application/vnd.ms-sync.wbxml"}}, answer_};
    });
  }
  std::string answer_;
};

TEST_F(GalPhotos, ThePictureIsFetchedOnceAndCachedUnderTheNormalisedAddress) {
  start_gal();
  // Asked with spaces around it and in capitals; the cache key, the search text and the second
  // request below all use the trimmed address in small letters.
  auto path = run(engine->gal_photo("  BOB@example.com "));
  ASSERT_TRUE(path) << path.error().message << "\n" << fake->dump();
  std::ifstream f(*path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, std::string("\x89PNG\r\n", 6));
  EXPECT_TRUE(store::kv_get(st(), "galphoto:bob@example.com").value());
  // Answered from the cache: the same file path comes back and the server still has seen one
  // Search.
  auto again = run(engine->gal_photo("bob@example.com"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  ASSERT_EQ(fake->count("Search"), 1u);
  const Element sent = fake->seen("Search")[0].body;
  // The question goes to the store named "GAL" and carries the address directly in its Query,
  // unlike the mail search with its conditions. The range "0-4" asks for five entries at most.
  EXPECT_EQ(sent.find_path({kStore})->child_text(Tag{15, 0x08}), "GAL");
  EXPECT_EQ(sent.find_path({kStore})->child_text(kQuery), "bob@example.com");
  EXPECT_EQ(sent.find_path({kStore, kOptions})->child_text(kRange), "0-4");
}

TEST_F(GalPhotos, ARememberedMissHoldsForSevenDays) {
  // At six days the miss still holds and no search is made; at eight it has run out, so the server
  // is asked and the picture found.
  for (auto [age_days, searches] : {std::pair{6, 0u}, std::pair{8, 1u}}) {
    SCOPED_TRACE(age_days);
    start_gal();
    // Ages against the engine's real clock, which judges them.
    const std::int64_t at = now_ms() - std::int64_t{age_days} * 24 * 3600 * 1000;
    // A remembered miss is "none:" followed by the time it was noted, in milliseconds, which is
    // what its age is counted from.
    ASSERT_TRUE(store::kv_set(st(), "galphoto:bob@example.com", fmt::format("none:{}", at)));
    auto r = run(engine->gal_photo("bob@example.com"));
    // In this test a photo can come from the server alone, so there is a result exactly when a
    // search was made.
    EXPECT_EQ(r.has_value(), searches == 1u);
    EXPECT_EQ(fake->count("Search"), searches);
  }
}

TEST_F(GalPhotos, TwoConcurrentRequestsMakeOneSearch) {
  // The answer is held back for 200 ms, long enough for the second request to come in while the
  // first search is open. Two lanes are used so that neither request has to wait for the other to
  // finish.
  start_gal(std::chrono::milliseconds(200));
  auto a = asio::co_spawn(engine->lanes().executor(lane::interactive), engine->gal_photo("bob@example.com"),
                          asio::use_future);
  auto b = asio::co_spawn(engine->lanes().executor(lane::background), engine->gal_photo("bob@example.com"),
                          asio::use_future);
  auto pa = a.get(), pb = b.get();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(*pa, *pb);
  // The second request must wait for the first one's result instead of starting a search of its
  // own, and gets the same path.
  EXPECT_EQ(fake->count("Search"), 1u);
}

TEST_F(GalPhotos, OnlyAccountsOfExactlyThatDomainAreAsked) {
  // This domain ends in "example.com", so a comparison of the endings alone would wrongly ask this
  // account. The address has to be set before the engine starts with it.
  email = "ann@notexample.com";
  start_gal();
  auto r = run(engine->gal_photo("bob@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(r.error().message, "photo");
  EXPECT_EQ(fake->count("Search"), 0u);
}

TEST_F(MailChanges, PhotoRequestsCheckTheirInput) {
  start_with(refuse_all);
  // One without an "@", one with nothing after it, and one that is empty once trimmed.
  for (const char* bad : {"nobody", "bob@", "  "}) {
    auto r = run(engine->gal_photo(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "not an email address") << bad;
  }
  // An address with a domain but no name passes the first check and then ends like any photo that
  // is not there.
  auto domain_only = run(engine->gal_photo("@example.com"));
  ASSERT_FALSE(domain_only);
  EXPECT_EQ(domain_only.error().message, "photo");
  auto none = run(engine->contact_photo(account, 12345));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(none.error().message, "photo");
}

// An account whose Inbox and Archive the IMAP channel carries, on a scripted server that keeps
// the Inbox's UIDs: each UID MOVE is done (or half done, or refused) and then answered as the
// case says; UID SEARCH tells which UIDs the Inbox still holds.
class LostMoveAnswers : public MailChanges {
 protected:
  // What becomes of a UID MOVE. With None and Dropped the messages are moved and the answer is
  // missing: the connection stays silent or is closed. HalfThenDropped moves the first half before
  // it closes, and Refused moves nothing and says so.
  enum class Answer { Given, None, Dropped, HalfThenDropped, Refused };

  // The certificates are made once and shared by the tests that need them. The authority comes
  // first, as it signs the leaf, which is valid for the loopback address the server listens on.
  static const imap::testing::TestCert& leaf() {
    static const imap::testing::TestCert ca = imap::testing::make_ca();
    static const imap::testing::TestCert c = imap::testing::make_leaf(ca, "IP:127.0.0.1");
    return c;
  }
  void SetUp() override {
    MailChanges::SetUp();
    // The last text announces MOVE and UIDPLUS: the first lets the client send UID MOVE, the
    // second lets it expect the new UIDs in the answer.
    imap_.emplace(io_, leaf(), "* OK ready\r\n",
                  [this](const std::string& tag, const std::string& cmd) { return answer(tag, cmd); },
                  "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n");
    io_thread_ = std::thread([this] { io_.run(); });
    model::ImapSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = imap_->port();
    // The test authority is unknown to the system, so the client is told the exact certificate to
    // accept.
    s.tls_pin_sha256 = leaf().sha256_hex;
    imap_settings = s;
    // An answer that never comes costs this long, so two seconds keep the silent cases short.
    imap_read_timeout = std::chrono::milliseconds(2000);
  }
  // The base is torn down first, while the scripted server still runs. After that the work guard
  // goes, the loop is stopped and the thread joined, since destroying a thread that can still be
  // joined would end the program.
  void TearDown() override {
    MailChanges::TearDown();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  // Called on the server's thread while the test body sets up and reads the same fields, hence the
  // lock for the whole answer.
  imap::testing::Reply answer(const std::string& tag, const std::string& cmd) {
    std::lock_guard lock(mu_);
    // Lists those of the UIDs asked for that are still in the Inbox. With 3 and 4 left, a question
    // for 1:4 gives "* SEARCH 3 4"; with none left the line has no numbers, which still is an
    // answer.
    if (cmd.starts_with("UID SEARCH UID ")) {
      ++searches_;
      // Counted above even though nothing is sent back, so a test can tell a look-up that got no
      // answer from one that was not made.
      if (!search_answered_) return {};
      std::string hits;
      for (auto uid : ordered_uids(cmd.substr(15), SIZE_MAX))
        if (inbox_.contains(uid)) hits += fmt::format(" {}", uid);
      return {fmt::format("* SEARCH{}\r\n{} OK done\r\n", hits, tag)};
    }
    if (!cmd.starts_with("UID MOVE ")) return {tag + " OK done\r\n"};
    // Takes the UID set that stands between the command and the next space: in "UID MOVE 1:3 x" it
    // starts at 9 and ends before 12, which gives "1:3".
    const std::string set = cmd.substr(9, cmd.find(' ', 9) - 9);
    const auto uids = ordered_uids(set, SIZE_MAX);
    // Each UID MOVE uses up one entry of the script, in order. Once the script is empty, moves are
    // done and answered normally.
    const Answer a = moves_.empty() ? Answer::Given : moves_.front();
    if (!moves_.empty()) moves_.erase(moves_.begin());
    // Returned before any UID is taken out, so after a refusal the Inbox is as it was.
    if (a == Answer::Refused) return {tag + " NO [OVERQUOTA] over quota\r\n"};
    const std::size_t done = a == Answer::HalfThenDropped ? uids.size() / 2 : uids.size();
    // The messages leave the Inbox before the kind of answer is chosen, so a lost answer hides a
    // move that did take place.
    for (std::size_t i = 0; i < done; ++i) inbox_.erase(uids[i]);
    const std::uint32_t first = next_archive_uid_;
    // Moved messages get consecutive new UIDs. After 500 moved without an answer the counter
    // stands at 1500, so the next hundred are reported as 1500:1599.
    next_archive_uid_ += static_cast<std::uint32_t>(done);
    switch (a) {
      case Answer::Given:
        return {fmt::format("{} OK [COPYUID 7 {} {}:{}] moved\r\n", tag, set, first, next_archive_uid_ - 1)};
      case Answer::None:
        return {};
      default:
        // Dropped and HalfThenDropped: nothing is sent and the connection is closed.
        return {"", true};
    }
  }

  // The saved synchronisation state, with "imap" as its key and a cursor to match, marks the
  // folder as one the IMAP channel carries. The folders of the other tests have no such state.
  std::int64_t imap_folder(std::string server_id, std::string name, FolderKind kind) {
    const auto id = add_folder(std::move(server_id), std::move(name), kind, kind == FolderKind::Inbox ? 2 : 12);
    store::SyncState carried;
    carried.sync_key = "imap";
    carried.cursor = "imap:7:1:1:0";
    EXPECT_TRUE(store::write_save_sync_state(st(), id, carried));
    return id;
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while the server has nothing to do. It must be declared after io_,
  // which it is built from.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<imap::testing::FakeServer> imap_;
  std::thread io_thread_;
  std::mutex mu_;
  // The UIDs the scripted server still has in its Inbox. Like the script and the counters after
  // it, this is shared by the test and the server's thread and guarded by mu_.
  std::set<std::uint32_t> inbox_;
  std::vector<Answer> moves_;
  bool search_answered_ = true;
  int searches_ = 0;
  std::uint32_t next_archive_uid_ = 1000;
};

// A batch whose answer is lost to the read time-out or a dropped connection is looked up on a
// fresh session: what left the Inbox was moved and counts so (its rows go until Archive's sync
// brings them), and only what is still there is told as not moved. A refusal is believed as
// it stands, and a look-up that gets no answer either leaves the failure as it was.
TEST_F(LostMoveAnswers, WhatTheServerDidCountsAsMovedWhenItsAnswerIsLost) {
  using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // One row is one move of "count" messages, with the server's script, the error expected, the
  // rows left in each folder, whether a look-up must have been made, and the progress reported.
  struct Case {
    const char* what;
    std::uint32_t count;
    std::vector<Answer> moves;
    bool search_answered;
    std::string error;  // empty: the move succeeds
    model::ErrorKind kind;
    std::size_t in_inbox, in_archive;
    bool searched;
    Steps progress;
  };
  // The 600 messages go as batches of 500 and 100. The first batch is moved but its new UIDs are
  // never heard, so its rows go, and just the answered 100 show up in Archive. When half of 4 is
  // moved, UIDs 1 and 2 are gone and 3 and 4 stay as not moved. With no answer to the look-up
  // either, all three rows stay, as nothing shows that they left. The moves that fit in one batch
  // report no progress, even the one that succeeds.
  const Case cases[] = {
      {"the first batch's answer times out, the second is answered", 600, {Answer::None, Answer::Given}, true, "", {},
       0, 100, true, {{500, 600}, {600, 600}}},
      {"the connection drops after the move", 3, {Answer::Dropped}, true, "", {}, 0, 0, true, {}},
      {"half the batch moved before the drop", 4, {Answer::HalfThenDropped}, true,
       "2 of 4 messages were moved; the rest were not: imap: connection closed", model::ErrorKind::Network, 2, 0, true, {}},
      {"the look-up gets no answer either", 3, {Answer::None}, false, "imap: timed out", model::ErrorKind::Network, 3, 0, true, {}},
      {"a refusal is not looked up", 3, {Answer::Refused}, true, "imap: NO [OVERQUOTA] over quota", model::ErrorKind::Server, 3, 0, false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ActiveSync requests would be refused, so a move that succeeds here must have gone over IMAP.
    start_with(refuse_all);
    const auto inbox = imap_folder("inbox", "Inbox", FolderKind::Inbox);
    const auto archive = imap_folder("archive", "Archive", FolderKind::User);
    std::vector<std::int64_t> ids;
    {
      // The lock covers just the set-up and is released before the move starts. Held any longer,
      // it would keep the server from answering.
      std::lock_guard lock(mu_);
      inbox_.clear();
      for (std::uint32_t uid = 1; uid <= c.count; ++uid) inbox_.insert(uid);
      moves_ = c.moves;
      search_answered_ = c.search_answered;
      searches_ = 0;
    }
    // The key of an IMAP message is its UID written as a number, which the check below turns back
    // to compare with the server's set.
    for (std::uint32_t uid = 1; uid <= c.count; ++uid) ids.push_back(add_message(inbox, std::to_string(uid)));
    auto rx = engine->subscribe();
    auto r = run(engine->messages_move({account, ids, archive}));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (model::AppError{c.kind, c.error}));
    }
    std::size_t in_inbox = 0, in_archive = 0;
    std::set<std::uint32_t> kept;
    for (const auto id : ids) {
      // Rows of messages moved without a known new UID are gone, and reading their summary would
      // throw.
      if (!stored(id)) continue;
      const auto m = summary(id);
      in_archive += m.folder_id == archive;
      if (m.folder_id == inbox) {
        ++in_inbox;
        kept.insert(static_cast<std::uint32_t>(std::stoul(m.key)));
      }
    }
    EXPECT_EQ(in_inbox, c.in_inbox);
    EXPECT_EQ(in_archive, c.in_archive);
    Steps progress;
    for (auto& ev : testing::drain(rx)) {
      if (auto* p = std::get_if<backend::SyncProgress>(&ev)) progress.emplace_back(p->done, p->total);
    }
    EXPECT_EQ(progress, c.progress);
    // The server's thread is still running, so its counters and its set are read under the lock.
    std::lock_guard lock(mu_);
    EXPECT_EQ(searches_ > 0, c.searched);
    // The rows left in the Inbox are the messages the server still has there.
    if (c.search_answered) {
      EXPECT_EQ(kept, inbox_);
    }
  }
}

}  // namespace
}  // namespace morvane::engine
