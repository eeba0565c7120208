/*
 * Checks the helpers that turn stored folder rows and messages into ActiveSync requests and turn
 * the server's answers back into plain lists. Most tests build rows or Element trees in memory,
 * call one helper and compare whole vectors, so the order of the results is checked as well as
 * their content. The IMAP cursor test goes through a real store, because that helper looks up each
 * folder's sync state there. The last test serialises requests to WBXML and has an outside decoder
 * read them, so an encoding mistake cannot hide behind the engine's own reader.
 */
#include "activesync/eas_lists.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "morvane/eas/tags.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "store_fixture.hpp"

namespace morvane::engine {
namespace {

using eas::Element;
using model::FolderKind;
namespace tags = eas::tags;

// The fields not set here keep their defaults. Passing std::nullopt gives a row without a server
// id.
store::FolderRow folder(std::int64_t id, FolderKind kind, std::optional<std::string> server_id) {
  store::FolderRow f;
  f.id = id;
  f.kind = kind;
  f.server_id = std::move(server_id);
  return f;
}

// Reduces the result to pairs that gtest can compare and print, with the class text copied into
// strings of their own.
std::vector<std::pair<std::int64_t, std::string>> classes(const std::vector<PingFolder>& v) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& p : v) out.emplace_back(p.folder_id, std::string(p.klass));
  return out;
}

TEST(PingFolders, SelectionAndClasses) {
  using Classes = std::vector<std::pair<std::int64_t, std::string>>;
  // Outbox (2) and Tasks (3) have server ids and are still left out for their kind; row 7 is an
  // Inbox but is left out for want of a server id. A User folder is pinged with class Email.
  const std::vector<store::FolderRow> rows = {
      folder(1, FolderKind::Inbox, "i"),    folder(2, FolderKind::Outbox, "o"),
      folder(3, FolderKind::Tasks, "t"),    folder(4, FolderKind::Calendar, "c"),
      folder(5, FolderKind::Contacts, "k"), folder(6, FolderKind::User, "u"),
      folder(7, FolderKind::Inbox, std::nullopt),
  };
  // Id 1 stands in both lists, so the third call below shows that a trigger outweighs IMAP
  // carriage.
  const std::vector<std::int64_t> none, imap{1}, trigger{1};
  EXPECT_EQ(classes(collect_ping_folder_classes(rows, none, none, kPingFolderLimit)),
            (Classes{{1, "Email"}, {4, "Calendar"}, {5, "Contacts"}, {6, "Email"}}));
  EXPECT_EQ(classes(collect_ping_folder_classes(rows, imap, none, kPingFolderLimit)),
            (Classes{{4, "Calendar"}, {5, "Contacts"}, {6, "Email"}}))
      << "an IMAP-carried inbox is not pinged";
  EXPECT_EQ(classes(collect_ping_folder_classes(rows, imap, trigger, kPingFolderLimit)).front(),
            (std::pair<std::int64_t, std::string>{1, "Email"}))
      << "with a trigger it is pinged again";

  // 250 eligible folders exceed the limit. The first 200 in row order are kept, so the ids run
  // from 1 to 200. The literal 200 also pins kPingFolderLimit: changing that constant means
  // changing this test.
  std::vector<store::FolderRow> many;
  for (int i = 1; i <= 250; ++i) many.push_back(folder(i, FolderKind::User, "f" + std::to_string(i)));
  auto capped = collect_ping_folder_classes(many, none, none, kPingFolderLimit);
  // Must be an ASSERT: front() and back() on an empty vector are undefined.
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.front().folder_id, 1);
  EXPECT_EQ(capped.back().folder_id, 200);
  EXPECT_EQ(collect_folder_server_ids(capped).back(), "f200");
}

TEST(PingFolders, ChangedFoldersOfAnAnswer) {
  // The Id element sits between the Folder elements to show that children are picked by tag: "9"
  // must not turn up in the result.
  const Element answer = Element(tags::ping::Folders)
                             .with_text(tags::ping::Folder, "5")
                             .with(Element(tags::ping::Folder))
                             .with_text(tags::ping::Id, "9")
                             .with_text(tags::ping::Folder, "7");
  const auto ids = collect_wbxml_children(answer, tags::ping::Folder);
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "7"})) << "a Folder without text is passed over";

  // The result follows the order of the pinged list, not of the answer: "5" is named first, yet 70
  // comes before 50. The second "5" adds nothing, "99" matches no pinged folder, and "8" was not
  // named.
  const std::vector<PingFolder> pinged = {{"7", "Email", 70}, {"5", "Email", 50}, {"8", "Calendar", 80}};
  const std::vector<std::string> named = {"5", "7", "99", "5"};
  std::vector<std::int64_t> selected;
  for (const PingFolder* f : select_ping_folders(pinged, named)) selected.push_back(f->folder_id);
  EXPECT_EQ(selected, (std::vector<std::int64_t>{70, 50}));
}

TEST(FolderSyncChanges, TypesParentsAndOrder) {
  // The id is copied, not moved, because the display name is built from it afterwards.
  auto entry = [](std::string id, std::string parent, std::uint32_t type) {
    eas::FolderEntry e;
    e.server_id = id;
    e.parent_id = std::move(parent);
    e.display_name = "n" + id;
    e.folder_type = type;
    return e;
  };
  // Of these ten entries, four survive: "1", "2" and "4" from added, then "6" from updated. Types
  // 10, 11, 16, 17, 18 and 19 yield no folder. Added entries come before updated ones.
  const std::vector<eas::FolderEntry> added = {entry("1", "0", 2), entry("2", "12", 12), entry("3", "0", 10),
                                               entry("4", "", 8)};
  std::vector<eas::FolderEntry> updated = {entry("5", "0", 19), entry("6", "1", 14)};
  for (std::uint32_t t : {11u, 16u, 17u, 18u}) updated.push_back(entry("x", "0", t));
  const auto got = collect_foldersync_changes(added, updated);
  ASSERT_EQ(got.size(), 4u);
  // A ParentId of "0" (top level) becomes nullopt here, while "12" is kept as it is.
  EXPECT_EQ(got[0], (FolderUpsert{"1", "n1", std::nullopt, 2, FolderKind::Inbox}));
  EXPECT_EQ(got[1], (FolderUpsert{"2", "n2", "12", 12, FolderKind::User}));
  EXPECT_EQ(got[2].parent_server_id, "") << "an empty ParentId stays empty";
  EXPECT_EQ(got[2].kind, FolderKind::Calendar);
  EXPECT_EQ(got[3].server_id, "6");
  const auto entries = to_store_folder_entries(got);
  // The way back to the store's form: nullopt is written as "0" again, so a top-level folder
  // survives the round trip.
  EXPECT_EQ(entries[0].parent_server_id, "0");
  EXPECT_EQ(entries[1].parent_server_id, "12");
}

TEST(MoveItems, OutcomesOfAnAnswer) {
  // A nullopt leaves the child element out altogether, which is not the same as an element with
  // empty text.
  auto response = [](std::optional<std::string> src, std::optional<std::string> status,
                     std::optional<std::string> dst) {
    Element r(tags::move::Response);
    if (src) r.push(Element::leaf(tags::move::SrcMsgId, *src));
    if (status) r.push(Element::leaf(tags::move::Status, *status));
    if (dst) r.push(Element::leaf(tags::move::DstMsgId, *dst));
    return r;
  };
  const Element answer = Element(tags::move::MoveItems)
                             .with(response("a", "3", "b"))
                             .with(response("c", "3", std::nullopt))
                             .with(response("d", "7", "ignored"))
                             .with(response("e", std::nullopt, std::nullopt))
                             .with(response("f", "x", std::nullopt))
                             .with(response(std::nullopt, "1", std::nullopt));
  // Status 3 is the success case: the new id is DstMsgId, or the source id when the server names
  // none ("c"). Under another status a DstMsgId is ignored ("d"). A missing or non-numeric status
  // counts as 0, and a missing SrcMsgId gives an empty source, but the entry is kept.
  EXPECT_EQ(collect_moveitems_results(answer), (std::vector<MoveOutcome>{
                                                   {"a", "b", 3},
                                                   {"c", "c", 3},
                                                   {"d", std::nullopt, 7},
                                                   {"e", std::nullopt, 0},
                                                   {"f", std::nullopt, 0},
                                                   {"", std::nullopt, 1},
                                               }));
  // Requests pair the message's server id with its folder's server id. The chained ids are the
  // store folder ids in message order, repeats included (10, 11, 10), with the target 12 appended
  // when one is given.
  const std::vector<MoveMessage> msgs = {{"m1", 1, 10, "F10"}, {"m2", 2, 11, "F11"}, {"m3", 3, 10, "F10"}};
  EXPECT_EQ(collect_move_requests(msgs), (std::vector<MoveEntry>{{"m1", "F10"}, {"m2", "F11"}, {"m3", "F10"}}));
  EXPECT_EQ(collect_chained_ids(msgs, 12), (std::vector<std::int64_t>{10, 11, 10, 12}));
  EXPECT_EQ(collect_chained_ids(msgs, std::nullopt), (std::vector<std::int64_t>{10, 11, 10}));
}

TEST(SearchResults, HitsWithProperties) {
  const Element props = Element(tags::search::Properties).with_text(tags::email::DisplayTo, "x");
  const Element results = Element(15, 0x0D)
                              .with(Element(tags::search::Result)
                                        .with_text(tags::airsync::CollectionId, "5")
                                        .with_text(tags::search::LongId, "L1")
                                        .with(props))
                              .with(Element(tags::search::Result).with_text(tags::search::LongId, "L2"))
                              .with(Element(tags::search::Result).with(props));
  // The second Result has a LongId but no Properties, so it is dropped. The third has Properties
  // alone and stays, with both ids nullopt.
  const auto hits = collect_search_results(results);
  ASSERT_EQ(hits.size(), 2u) << "a Result without Properties is dropped";
  EXPECT_EQ(hits[0], (SearchHit{props, "L1", "5"}));
  EXPECT_EQ(hits[1], (SearchHit{props, std::nullopt, std::nullopt}));
}

TEST(FolderPass, RankThenId) {
  // The two User folders share a rank, so their ids decide: 1 comes before 4 although it stands
  // last in the input.
  std::vector<store::FolderRow> rows = {folder(4, FolderKind::User, "a"), folder(2, FolderKind::Trash, "b"),
                                        folder(9, FolderKind::Inbox, "c"), folder(3, FolderKind::Sent, "d"),
                                        folder(1, FolderKind::User, "e")};
  sort_folder_pass(rows);
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 3, 1, 4, 2}));
  // Comparing neighbours is enough: each rank is strictly below the next, which fixes the whole
  // order.
  const FolderKind order[] = {FolderKind::Inbox,    FolderKind::Sent, FolderKind::Drafts, FolderKind::Calendar,
                              FolderKind::Contacts, FolderKind::User, FolderKind::Trash};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_LT(folder_pass_rank(order[i]), folder_pass_rank(order[i + 1]));
  // These kinds tie with Trash, so within a pass only their ids order them.
  for (FolderKind k : {FolderKind::Junk, FolderKind::Outbox, FolderKind::Tasks})
    EXPECT_EQ(folder_pass_rank(k), folder_pass_rank(FolderKind::Trash));
}

class ImapFolderIds : public testing::StoreFixture {};

TEST_F(ImapFolderIds, OnlyFoldersWithAnImapCursor) {
  // The returned ids are used by position: [0] is "a", [1] is "b". Folder "c" gets no sync state
  // at all, the third case the helper must leave out.
  auto ids = store::write_upsert_folders(*store_, {{"a", "A", "0", 2, FolderKind::Inbox},
                                                   {"b", "B", "0", 12, FolderKind::User},
                                                   {"c", "C", "0", 12, FolderKind::User}});
  ASSERT_TRUE(ids);
  store::SyncState imap_state;
  // The cursor's "imap:" prefix tells the two apart; "map:" is contained in it, so a loose
  // substring match would not do.
  imap_state.cursor = "imap:0:0:0:0";
  store::SyncState eas_state;
  eas_state.cursor = "map:";
  ASSERT_TRUE(store::write_save_sync_state(*store_, (*ids)[0], eas_state));
  ASSERT_TRUE(store::write_save_sync_state(*store_, (*ids)[1], imap_state));
  auto rows = store::folder_rows(*store_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(collect_imap_folder_ids(*rows, *store_), std::vector<std::int64_t>{(*ids)[1]});
}

// What libwbxml2 reads in the bytes of the requests built here. Skipped without the tool.
class WbxmlPeer : public ::testing::Test {
 protected:
  // The loop does not stop at the first hit, so a tool in /usr/local/bin wins over one in
  // /usr/bin. Skipping here keeps the test body from running with an empty tool_.
  void SetUp() override {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      const std::string p = std::string(dir) + "/wbxml2xml";
      if (::access(p.c_str(), X_OK) == 0) tool_ = p;
    }
    if (tool_.empty()) GTEST_SKIP() << "libwbxml2-utils (wbxml2xml) not installed";
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. Each call overwrites
  // the same two files, so the XML is returned as a string.
  std::string decode(const Element& e) {
    auto bytes = e.to_wbxml();
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    const auto in = tmp_.path() / "in.wbxml", out = tmp_.path() / "out.xml";
    // The stream is a temporary, closed at the end of this statement; the bytes are therefore on
    // disk before the tool opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
    // Mode 0 prints compact XML without indentation, which the unbroken strings searched for in
    // the test depend on.
    const std::string cmd = tool_ + " -l ACTIVESYNC -m 0 -o " + out.string() + " " + in.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::string tool_;
  morvane::testing::TempDir tmp_{"morvane-wbxml"};
};

TEST_F(WbxmlPeer, PingFoldersAndMoveItemsDecodeAsActiveSync) {
  // The second id carries XML's special characters: they must travel unescaped in the WBXML and
  // appear escaped only in the decoder's output.
  const std::vector<PingRequestEntry> entries = {{"1", "Email"}, {"c&<1>", "Calendar"}};
  const Element ping = Element(tags::ping::Ping).with(ping_folders_element(entries));
  const std::string ping_xml = decode(ping);
  // Searches instead of comparing the whole text, since the decoder prints a prolog before the
  // root element.
  EXPECT_NE(ping_xml.find("<Ping xmlns=\"Ping:\"><Folders><Folder><Id>1</Id><Class>Email</Class></Folder>"
                          "<Folder><Id>c&amp;&lt;1&gt;</Id><Class>Calendar</Class></Folder></Folders></Ping>"),
            std::string::npos)
      << ping_xml;

  // The single destination "7" must be repeated inside each Move, next to that message's own
  // source folder.
  const std::vector<MoveEntry> moves = {{"5:1", "5"}, {"5:2", "5"}};
  const std::string move_xml = decode(move_items_element(moves, "7"));
  EXPECT_NE(move_xml.find("<MoveItems xmlns=\"Move:\"><Move><SrcMsgId>5:1</SrcMsgId><SrcFldId>5</SrcFldId>"
                          "<DstFldId>7</DstFldId></Move><Move><SrcMsgId>5:2</SrcMsgId><SrcFldId>5</SrcFldId>"
                          "<DstFldId>7</DstFldId></Move></MoveItems>"),
            std::string::npos)
      << move_xml;
}

}  // namespace
}  // namespace morvane::engine
