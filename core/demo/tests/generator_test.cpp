/*
 * Checks the mock data generator: its random number stream, folder counts at several scales, ids,
 * message fields, events, contacts and sender addresses. The tests on sample data read the two
 * accounts that sample() builds on its first call and then shares as const. Some tests pin exact
 * values for chosen records, others check rules over the whole data set, and the last one hashes a
 * JSON dump of both accounts. Both accounts come from one random stream, so an extra or missing
 * draw early on can shift many later values.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>

#include "morvane/demo/generator.hpp"
#include "morvane/demo/mock_rng.hpp"

namespace morvane::demo {
namespace {

using model::FolderKind;
using model::Importance;

// EVP_Digest sets len to the number of bytes it wrote, 32 for SHA-256, so the result has 64
// lower-case hex digits. md has room for the largest digest OpenSSL offers.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Both sample accounts at scale 1, generated once for the whole suite.
struct Sample {
  MockAccount work;
  MockAccount personal;
};
const Sample& sample() {
  static const Sample s = [] {
    // One generator feeds both accounts in turn, so the personal account depends on how many draws
    // the work account made. The order of the two calls must stay.
    MockRng rng(kSeed);
    Sample s;
    s.work = generate_account(rng, sample_work_account(), 1.0, 0);
    // The id base keeps the accounts' ids apart: work messages start at 1000, personal ones at
    // 10001000. Scale 0.1 gives 2000 inbox messages against 20000.
    s.personal = generate_account(rng, sample_personal_account(), 0.1, kPersonalIdBase);
    return s;
  }();
  return s;
}

// Searches linearly by id. An unknown id throws, so the calling test fails with the id in its
// message.
const model::MessageSummary& message(const MockAccount& a, std::int64_t id) {
  for (const auto& m : a.messages)
    if (m.id == id) return m;
  throw std::runtime_error("no message " + std::to_string(id));
}

TEST(MockRng, SplitMix64FirstValuesForTheSampleSeed) {
  // The seed is a literal, so these values test the algorithm alone, whatever kSeed holds.
  MockRng rng(41447);
  EXPECT_EQ(rng.next(), 0xC3854E8F814C02F8ull);
  EXPECT_EQ(rng.next(), 0x3980EFB3877BF859ull);
  EXPECT_EQ(rng.next(), 0xD141635A8EC0FD29ull);
}

TEST(Generator, FolderCountsAtEachScale) {
  struct Case {
    double scale;
    std::vector<std::uint32_t> counts;
  };
  // Each count is the full-scale count times the scale, rounded. For the second folder 12 * 0.1 =
  // 1.2 gives 1 and 12 * 0.02 = 0.24 gives 0; for the fifth 80 * 0.02 = 1.6 gives 2.
  const Case cases[] = {
      {1.0, {20000, 12, 1500, 300, 80, 0, 400, 900, 250, 600, 800, 1200, 0, 0, 0}},
      {0.1, {2000, 1, 150, 30, 8, 0, 40, 90, 25, 60, 80, 120, 0, 0, 0}},
      {0.02, {400, 0, 30, 6, 2, 0, 8, 18, 5, 12, 16, 24, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    MockRng rng(7);
    MockAccount a = generate_account(rng, sample_work_account(), c.scale, 0);
    // Has to end the test on a mismatch, since the loop below indexes 15 folders.
    ASSERT_EQ(a.folders.size(), 15u);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 15; ++i) {
      EXPECT_EQ(a.folders[i].total, c.counts[i]) << a.folders[i].name;
      EXPECT_EQ(a.folders[i].id, static_cast<std::int64_t>(i + 1));
      sum += c.counts[i];
    }
    EXPECT_EQ(a.messages.size(), sum);
  }
  // Halves round away from zero.
  EXPECT_EQ(scaled_count(12, 0.125), 2u);
  EXPECT_EQ(scaled_count(1500, 0.125), 188u);
  // The product is far beyond 32 bits and is held at the largest std::uint32_t. Converting an
  // out-of-range double to an integer would be undefined.
  EXPECT_EQ(scaled_count(20000, 1e300), 4294967295u);
}

TEST(Generator, SampleAccountsShapeAndIds) {
  const auto& s = sample();
  EXPECT_EQ(s.work.messages.size(), 26042u);
  EXPECT_EQ(s.work.messages.front().id, 1000);
  // One id per message from 1000 on: 1000 + 26042 - 1 = 27041.
  EXPECT_EQ(s.work.messages.back().id, 27041);
  EXPECT_EQ(s.personal.messages.size(), 2604u);
  EXPECT_EQ(s.personal.messages.front().id, 10001000);
  EXPECT_EQ(s.personal.folders.front().id, 10000001);
  EXPECT_EQ(s.personal.folders.back().id, 10000015);
  // The folder tree: Projects > Storage migration > Vendors > Quotes 2026.
  EXPECT_EQ(s.work.folders[7].parent_id, 7);
  // A folder's id is its index + 1, so each folder in this chain names the one just before it as
  // parent. folders[6], with id 7, is the root.
  EXPECT_EQ(s.work.folders[8].parent_id, 8);
  EXPECT_EQ(s.work.folders[9].parent_id, 9);
  EXPECT_FALSE(s.work.folders[6].parent_id);
  EXPECT_EQ(s.work.contacts.size(), 600u);
  EXPECT_EQ(s.personal.contacts.size(), 60u);
  EXPECT_EQ(s.work.contacts.front().id, 500000);
  EXPECT_EQ(s.personal.contacts.front().id, 10500000);
  // Two fixed events come first, then 400 more with ids from 400100. Their uids count from the
  // third event, so index 401 is ev399.
  ASSERT_EQ(s.work.events.size(), 402u);
  EXPECT_EQ(s.work.events[0].id, 400001);
  EXPECT_EQ(s.work.events[2].id, 400100);
  EXPECT_EQ(s.work.events[401].uid, "ev399@orvix");
  EXPECT_EQ(s.personal.events[1].id, 10400002);
  // 600 times the scale, held between 20 and 600: 3000 drops to 600, and 6 rises to 20.
  EXPECT_EQ(contact_count(5.0), 600u);
  EXPECT_EQ(contact_count(0.5), 300u);
  EXPECT_EQ(contact_count(0.01), 20u);
}

TEST(Generator, FirstThreeMessagesOfTheWorkInbox) {
  const auto& a = sample().work;
  struct Expect {
    std::int64_t id;
    std::string subject;
    std::int64_t date;
    std::uint8_t style;
    std::size_t cc;
    Importance importance;
    std::uint64_t size;
    std::string conversation;
    std::size_t attachments;
  };
  const Expect cases[] = {
      {1000, "Re: Re: BGP session flaps on BR02", 1793231849267, 4, 2, Importance::Normal, 2224,
       "conv-5769", 0},
      {1001, "Newsletter: What's new in October", 1793224768925, 5, 1, Importance::High, 42297,
       "conv-4793", 1},
      {1002, "Fwd: Contract draft v5920", 1793220700702, 1, 0, Importance::Normal, 34478,
       "conv-1684", 0},
  };
  const char* bodies[] = {
      "Please find the invoice attached. Payment terms are net 30. Reach out with any questions.",
      "日本語のテキストのサンプルです。検索と表示をテストします。",
      "这是一个用于测试中文显示和搜索的示例文本，包括标点符号。",
  };
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.id);
    const auto& m = message(a, c.id);
    const auto& x = a.extras.at(c.id);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.preview, bodies[k]);
    EXPECT_EQ(m.date, c.date);
    EXPECT_EQ(x.html_style, c.style);
    EXPECT_EQ(x.cc.size(), c.cc);
    EXPECT_EQ(m.importance, c.importance);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.conversation_id, c.conversation);
    EXPECT_EQ(x.attachments.size(), c.attachments);
    EXPECT_FALSE(m.read);
    EXPECT_FALSE(m.flagged);
    // Holds for message 1001 too: its one attachment is the inline logo, and inline parts don't
    // set this flag.
    EXPECT_FALSE(m.has_attachments);
    EXPECT_EQ(m.key, std::to_string(c.id));
    ASSERT_EQ(x.to.size(), 1u);
    EXPECT_EQ(x.to[0], own_address(a.account));
  }
  const auto& logo = a.extras.at(1001).attachments.at(0);
  EXPECT_EQ(logo, (model::MessageAttachment{100, "logo.png", "image/png", 4210, true, "logo@orvix"}));
}

TEST(Generator, KeywordsFollowTheIdModulo29) {
  const auto& a = sample().work;
  using V = std::vector<std::string>;
  // 1000 % 29 is 14, which gets no keyword. The ids below leave 0, 7 and 13.
  EXPECT_EQ(message(a, 1000).keywords, V{});
  EXPECT_EQ(message(a, 1015).keywords, V{"$ORV_P0"});
  EXPECT_EQ(message(a, 1022).keywords, V{"$ORV_P1"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(message(a, 1028).keywords, (V{"$ORV_Companion", "$ORVAutomated"}));
}

TEST(Generator, InvariantsOverEveryMessage) {
  for (const MockAccount* a : {&sample().work, &sample().personal}) {
    std::map<std::int64_t, std::vector<const model::MessageSummary*>> by_folder;
    // Grouping keeps the order of the messages within each folder, which the date check below
    // relies on.
    for (const auto& m : a->messages) by_folder[m.folder_id].push_back(&m);
    for (const auto& f : a->folders) {
      // operator[] adds an empty list for a folder without messages, so its total and unread count
      // are compared with zero.
      const auto& list = by_folder[f.id];
      std::uint32_t unread = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& m = *list[i];
        if (!m.read) ++unread;
        // The 31 newest messages of a folder are unread, so a smaller folder is unread throughout.
        if (i < 31) {
          EXPECT_FALSE(m.read);
        }
        EXPECT_GT(m.date, 1706832000000);  // 2024-02-02
        EXPECT_LT(m.date, kSampleNow);
        if (i > 0) {
          EXPECT_LT(m.date, list[i - 1]->date);
        }
        // Reached only by the personal account's second folder with its single message; the
        // smallest non-empty work folder has 12.
        if (list.size() <= 2) {
          EXPECT_EQ(m.conversation_id, "conv-0");
        }
        if (f.kind == FolderKind::Sent) {
          EXPECT_EQ(m.from, own_address(a->account));
        }
        const auto& x = a->extras.at(m.id);
        bool drawn = false;
        std::uint64_t sum = 0;
        for (const auto& att : x.attachments) {
          drawn = drawn || !att.inline_;
          sum += att.size;
        }
        EXPECT_EQ(m.has_attachments, drawn);
        // Beyond its attachments a message has 2000 to 81999 bytes. For 1001 that is 42297 - 4210
        // = 38087.
        EXPECT_GE(m.size, sum + 2000);
        EXPECT_LT(m.size, sum + 82000);
        // Style 5 and an inline last attachment go together, both ways. The empty() test comes
        // first because back() on an empty vector is undefined.
        EXPECT_EQ(x.html_style == 5, !x.attachments.empty() && x.attachments.back().inline_);
      }
      EXPECT_EQ(f.total, list.size());
      EXPECT_EQ(f.unread, unread);
    }
  }
}

TEST(Generator, SampleEventsAndContacts) {
  const auto& a = sample().work;
  const auto& standup = a.events[0];
  EXPECT_EQ(standup.start, 1788096600000);
  EXPECT_EQ(standup.end, 1788097500000);
  EXPECT_EQ(standup.organizer, demo_user());
  const auto& board = a.events[1];
  ASSERT_TRUE(board.recurrence);
  EXPECT_EQ(board.recurrence->week_of_month, 2u);
  EXPECT_EQ(board.recurrence->count, 24u);
  EXPECT_EQ(board.response, model::MeetingResponse::Accept);
  for (std::size_t i = 2; i < a.events.size(); ++i) {
    const auto& e = a.events[i];
    // The window opens at 2026-07-01 00:00 UTC and lasts 240 days. LL is needed because 240 *
    // 86400000 doesn't fit in a 32-bit int.
    EXPECT_GE(e.start, 1782864000000);
    EXPECT_LT(e.start, 1782864000000 + 240LL * 86400000);
    if (e.all_day) {
      EXPECT_EQ(e.end - e.start, 86400000);
    } else {
      auto len = e.end - e.start;
      EXPECT_TRUE(len == 1800000 || len == 3600000 || len == 5400000);
    }
    EXPECT_EQ(e.attendees.size(), e.is_meeting ? 1u : 0u);
    if (!e.is_meeting) {
      EXPECT_EQ(e.organizer, demo_user());
    }
  }
  for (const auto& c : a.contacts) {
    ASSERT_EQ(c.emails.size(), 1u);
    ASSERT_EQ(c.phones.size(), 1u);
    EXPECT_EQ(c.phones[0].number.size(), 15u);
    EXPECT_EQ(c.display_name, *c.first_name + " " + *c.last_name);
    if (c.photo_url) {
      std::string tail = ">" + c.first_name->substr(0, 1) + c.last_name->substr(0, 1);
      // Family names may start with a multi-byte letter; the first byte is enough here.
      EXPECT_NE(c.photo_url->find(tail), std::string::npos) << *c.photo_url;
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(c.photo_url->rfind("data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg'", 0), 0u);
    }
    if (c.birthday) {
      EXPECT_EQ(c.birthday->size(), 10u);
    }
    EXPECT_LE(c.addresses.size(), 1u);
  }
  EXPECT_EQ(event_ics(standup),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvix//Morvane//EN\r\nBEGIN:VEVENT\r\n"
            "UID:standup@orvix\r\nDTSTAMP:20261029T000000Z\r\nSUMMARY:NOC stand-up\r\nDTSTART:20260830T133000Z\r\n"
            "DTEND:20260830T134500Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(Generator, SenderAddressesDropNonAsciiLetters) {
  MockRng rng(kSeed);
  for (int i = 0; i < 500; ++i) {
    auto a = random_sender(rng);
    ASSERT_TRUE(a.name);
    auto at = a.email.find('@');
    ASSERT_NE(at, std::string::npos);
    // Only the part before the @ is checked. The bytes of a multi-byte UTF-8 letter lie outside
    // these ranges, so one left in would fail here.
    for (char c : a.email.substr(0, at))
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') << a.email;
  }
}

// Pins every draw: any change to a table, the draw order or a record's JSON form shows here.
TEST(Generator, GoldenDigestOfBothSampleAccounts) {
  std::string dump = canonical_json(sample().work) + "\n" + canonical_json(sample().personal);
  // The digest tells only that something changed; the narrower tests above help to find what.
  EXPECT_EQ(sha256_hex(dump), "a46662355589a9166aed40e80589a4efae440fd133afff23786479db1439d6a2");
}

}  // namespace
}  // namespace morvane::demo
