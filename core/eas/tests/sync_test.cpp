/*
 * Tests both directions of a Sync collection: SyncRequest::to_element writes one, and
 * SyncResponse::from_element reads one. Everything happens on element trees, without a server or
 * encoded bytes. The request tests cover order, clamping and what is left out, while the response
 * tests cover defaults and how odd or incomplete children are treated.
 */
#include <gtest/gtest.h>

#include "morvane/eas/sync.hpp"
#include "morvane/eas/tags.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

namespace as = tags::airsync;
namespace asb = tags::airsyncbase;

// Item data with a single leaf from code page 2, used on both the request and the response side so
// that trees can be compared whole.
Element read_flag(const char* v) { return Element(as::ApplicationData).with_text(2, 0x15, v); }

TEST(SyncRequestTest, WritesEveryPartInOrder) {
  SyncRequest req;
  req.collection_id = "5";
  req.sync_key = "42";
  req.window_size = 100;
  req.get_changes = true;
  req.deletes_as_moves = true;
  req.conversation_mode = true;
  req.filter_type = 3;
  // The first preference asks for a preview of 1000 and is written with 255. The second has no
  // truncation size, a false flag and a zero preview, so only its Type appears.
  req.body_preferences = {{2, 51200u, true, 1000}, {1, std::nullopt, false, 0}};
  req.mime_support = 0;
  // Written as 8, the highest value the request sends here. The zero in mime_support, by contrast,
  // is sent as it stands and not treated as unset.
  req.mime_truncation = 9;
  // An Add carries the client's own id because the item has no server id yet; the other three
  // commands name a server id.
  req.commands.push_back({SyncCommand::Add{"c1", read_flag("0")}});
  req.commands.push_back({SyncCommand::Change{"5:2", read_flag("1")}});
  req.commands.push_back({SyncCommand::Delete{"5:3"}});
  req.commands.push_back({SyncCommand::Fetch{"5:4"}});

  const Element expected =
      Element(as::Collection)
          .with_text(as::SyncKey, "42")
          .with_text(as::CollectionId, "5")
          .with_text(as::DeletesAsMoves, "1")
          .with(Element(as::GetChanges))
          .with_text(as::WindowSize, "100")
          .with_text(as::ConversationMode, "1")
          .with(Element(as::Options)
                    .with_text(as::FilterType, "3")
                    .with(Element(asb::BodyPreference)
                              .with_text(asb::Type, "2")
                              .with_text(asb::TruncationSize, "51200")
                              .with_text(asb::AllOrNone, "1")
                              .with_text(asb::Preview, "255"))
                    .with(Element(asb::BodyPreference).with_text(asb::Type, "1"))
                    .with_text(as::MIMESupport, "0")
                    .with_text(as::MIMETruncation, "8"))
          .with(Element(as::Commands)
                    .with(Element(as::Add).with_text(as::ClientId, "c1").with(read_flag("0")))
                    .with(Element(as::Change).with_text(as::ServerId, "5:2").with(read_flag("1")))
                    .with(Element(as::Delete).with_text(as::ServerId, "5:3"))
                    .with(Element(as::Fetch).with_text(as::ServerId, "5:4")));
  EXPECT_EQ(req.to_element(), expected);
}

TEST(SyncRequestTest, NewRelationshipSendsOnlyKeyAndCollection) {
  SyncRequest req;
  req.collection_id = "5";
  // Key "0" starts a new relationship. The changes flag, the filter and the command set below must
  // all be dropped, even though the caller filled them in.
  req.sync_key = "0";
  req.get_changes = true;
  req.filter_type = 3;
  req.commands.push_back({SyncCommand::Delete{"5:3"}});
  EXPECT_EQ(req.to_element(), Element(as::Collection)
                                  .with_text(as::SyncKey, "0")
                                  .with_text(as::CollectionId, "5"));
}

TEST(SyncRequestTest, ClampsTheWindowAndLeavesOutEmptyOptions) {
  // 0 is raised to 1 and 5000 is cut to 512, while 100 and 512 pass unchanged. The first pair
  // fixes the element type for the braced ones after it.
  for (auto [size, text] : {std::pair{0u, "1"}, {100u, "100"}, {512u, "512"}, {5000u, "512"}}) {
    SyncRequest req;
    req.collection_id = "5";
    req.sync_key.assign(1, '1');  // a literal here trips a GCC 12 -Wrestrict false positive
    req.window_size = size;
    // With no filter, body preference or MIME setting, there must be no Options element at all,
    // not an empty one.
    EXPECT_EQ(req.to_element(), Element(as::Collection)
                                    .with_text(as::SyncKey, "1")
                                    .with_text(as::CollectionId, "5")
                                    .with_text(as::WindowSize, text))
        << size;
  }
}

TEST(SyncResponseTest, ReadsCommandsResponsesAndDefaults) {
  // The collection mixes valid entries with awkward ones: a status padded with spaces, stray text,
  // an Add without data, a Delete without an id, an element from another code page and a second
  // Commands. None of them may stop the rest from being read.
  const Element collection =
      Element(as::Collection)
          .with_text(as::SyncKey, "43")
          .with_text(as::CollectionId, "5")
          .with_text(as::Status, " 1 ")
          .with(Element(as::MoreAvailable))
          .with(Element(as::Commands)
                    .with(Node("stray text"))
                    .with(Element(as::Add).with_text(as::ServerId, "5:1").with(read_flag("0")))
                    .with(Element(as::Add).with_text(as::ServerId, "5:9"))
                    .with(Element(as::Change).with_text(as::ServerId, "5:2").with(read_flag("1")))
                    .with(Element(as::Delete))
                    .with(Element(as::SoftDelete).with_text(as::ServerId, "5:4"))
                    .with(Element(2, 0x07).with_text(as::ServerId, "other page")))
          .with(Element(as::Commands).with(Element(as::Delete).with_text(as::ServerId, "second")))
          .with(Element(as::Responses)
                    .with(Element(as::Add)
                              .with_text(as::ClientId, "c1")
                              .with_text(as::ServerId, "5:10")
                              .with_text(as::Status, "1"))
                    .with(Element(as::Change).with_text(as::ServerId, "5:2").with_text(as::Status, "7"))
                    .with(Element(as::Fetch).with_text(as::ServerId, "5:3").with_text(as::Status, "8"))
                    .with(Element(as::Fetch).with_text(as::ServerId, "5:4").with(read_flag("1"))));
  const SyncResponse r = SyncResponse::from_element(collection);
  EXPECT_EQ(r.collection_id, "5");
  EXPECT_EQ(r.sync_key, "43");
  EXPECT_EQ(r.status, 1u);
  EXPECT_TRUE(r.more_available);
  // The Add for 5:9 had no data, so it is kept with an empty ApplicationData instead of being
  // dropped.
  EXPECT_EQ(r.adds, (std::vector<SyncItem>{{"5:1", read_flag("0")},
                                           {"5:9", Element(as::ApplicationData)}}));
  EXPECT_EQ(r.changes, (std::vector<SyncItem>{{"5:2", read_flag("1")}}));
  // The empty string comes from the Delete that has no ServerId.
  EXPECT_EQ(r.deletes, (std::vector<std::string>{""}));  // only the first Commands counts
  EXPECT_EQ(r.soft_deletes, (std::vector<std::string>{"5:4"}));
  // The answer to an Add pairs the client id with the id the server assigned, here c1 with 5:10,
  // so it has a list of its own.
  EXPECT_EQ(r.add_responses, (std::vector<SyncAddResponse>{{"c1", "5:10", 1}}));
  // A Fetch goes by what it contains: 5:3 has a status and no data, so it lands here with 8, while
  // 5:4 brings data and goes to fetched.
  EXPECT_EQ(r.responses, (std::vector<SyncItemResponse>{{"5:2", 7}, {"5:3", 8}}));
  EXPECT_EQ(r.fetched, (std::vector<SyncItem>{{"5:4", read_flag("1")}}));
}

TEST(SyncResponseTest, StatusDefaultsToOneWhenAbsentOrUnreadable) {
  // nullptr stands for a collection without a Status leaf. The first pair spells out its type
  // because nullptr alone would not deduce const char*.
  for (auto [status, want] : {std::pair<const char*, std::uint32_t>{nullptr, 1}, {"3", 3}, {"x", 1}}) {
    Element c(as::Collection);
    if (status) c.push(Element::leaf(as::Status, status));
    const SyncResponse r = SyncResponse::from_element(c);
    EXPECT_EQ(r.status, want);
    EXPECT_FALSE(r.more_available);
    EXPECT_EQ(r.sync_key, "");
  }
}

}  // namespace
}  // namespace morvane::eas
