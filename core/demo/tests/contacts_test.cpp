/*
 * Drives contact paging, search, edits, recipient suggestions and vCard export through the mock
 * backend's awaitable calls, which the base fixture runs to their result. The tests put their
 * contacts into folder ids from 900 up, apart from the generated samples, so that exact lists can
 * be expected. The export tests let python3 with its vobject package read the files back, so both
 * must be installed for them to pass.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_fixture.hpp"
#include "morvane/demo/mock_backend.hpp"

namespace morvane::demo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::Contact;
using model::ErrorKind;
using model::SuggestionSource;
using namespace std::chrono_literals;

struct Contacts : testing::BackendFixture {
  void SetUp() override {
    BackendFixture::SetUp();
    b->set_simulated_latency(0ns);
    b->set_export_dir(dir);
  }
  // Returns the contact as stored, with its id and rev. A refusal is noted as a test failure and
  // gives an empty Contact, so that the test can go on without reading a missing value.
  Contact create(std::int64_t account, std::int64_t folder, std::string name, std::vector<std::string> emails = {},
                 std::optional<std::string> file_as = std::nullopt) {
    Contact c;
    c.account_id = account;
    c.folder_id = folder;
    c.display_name = std::move(name);
    c.emails = std::move(emails);
    c.file_as = std::move(file_as);
    auto r = run(b->contact_create(c));
    EXPECT_TRUE(r);
    return r ? *r : Contact{};
  }
  std::vector<std::string> names(model::ContactsPageReq req) {
    auto page = run(b->contacts_page(req));
    std::vector<std::string> out;
    for (const auto& c : page->items) out.push_back(c.display_name);
    return out;
  }
  // What a command prints; it must exit with 0.
  static std::string output_of(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p) return {};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    // Copying an empty file sets the stream's fail bit, yet str() still returns an empty text,
    // which the last export check needs.
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(Contacts, PageFiltersSortsAndCuts) {
  create(1, 900, "Work one");
  create(2, 901, "Home one");
  create(2, 900, "Home other folder");
  // folder_ids outrank account_id and folder_id, and span accounts.
  model::ContactsPageReq refs{1, 5, {{2, 901}, {1, 900}}, std::nullopt, 0, 10};
  EXPECT_EQ(names(refs), (std::vector<std::string>{"Home one", "Work one"}));
  // folder_id alone looks in every account.
  model::ContactsPageReq folder{std::nullopt, 900, {}, std::nullopt, 0, 10};
  EXPECT_EQ(names(folder), (std::vector<std::string>{"Home other folder", "Work one"}));

  // Bee has no file_as and sorts by its name. It comes after aaa, although capital B precedes a in
  // byte order, so case is ignored in the sort key.
  create(1, 902, "Zed Early", {}, "aaa");
  create(1, 902, "Middle", {}, "");
  create(1, 902, "Bee");
  model::ContactsPageReq sorted{1, 902, {}, std::nullopt, 0, 10};
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"Middle", "Zed Early", "Bee"}));
  sorted.limit = 0;
  auto none = run(b->contacts_page(sorted));
  // The total counts the matches before offset and limit cut the page, so it stays 3 with no items
  // returned.
  EXPECT_EQ(none->total, 3u);
  EXPECT_TRUE(none->items.empty());
  sorted.limit = 10;
  sorted.offset = 3;
  EXPECT_TRUE(names(sorted).empty());
  sorted.offset = 1;
  sorted.limit = 1;
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"Zed Early"}));
}

TEST_F(Contacts, QueryLowersNamesButNotAddresses) {
  create(1, 903, "Quixotic Person", {"plain@x.example"});
  create(1, 903, "Someone", {"QUIXMAIL@x.example"});
  create(1, 903, "Other", {"quixlow@x.example"});
  auto q = [&](std::string text) { return names({1, 903, {}, text, 0, 10}); };
  // The lowered query meets the lower-case address, not the upper-case one.
  EXPECT_EQ(q("QUIX"), (std::vector<std::string>{"Other", "Quixotic Person"}));
  EXPECT_EQ(q("quixm"), (std::vector<std::string>{}));
  // Trimmed, this query would be n and find Quixotic Person.
  EXPECT_EQ(q("n "), (std::vector<std::string>{}));  // spaces are not trimmed
  EXPECT_EQ(q("c p"), (std::vector<std::string>{"Quixotic Person"}));
}

TEST_F(Contacts, CreateUpdateAndDelete) {
  auto c = create(1, 904, "First");
  EXPECT_EQ(c.rev, 1u);
  Contact bad = c;
  bad.account_id = 999;
  EXPECT_EQ(run(b->contact_create(bad)).error(), model::AppError::not_found("account"));
  // The refused create above used up an id, so the second contact's is two higher than the
  // first's.
  EXPECT_EQ(create(1, 904, "Second").id, c.id + 2);

  Contact edit = c;
  edit.display_name = "First renamed";
  edit.base_rev = 1;
  edit.rev = 50;
  auto up = run(b->contact_update(edit));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->rev, 2u);
  EXPECT_FALSE(up->base_rev);
  // The first update raised the stored rev from 1 to 2, so the same base_rev 1 is now out of date.
  // Without a base_rev the check is skipped and the rev goes to 3. The 50 sent in rev plays no
  // part.
  EXPECT_EQ(run(b->contact_update(edit)).error(),
            (model::AppError{ErrorKind::Conflict, "this contact was changed elsewhere since you opened it"}));
  edit.base_rev.reset();
  EXPECT_EQ(run(b->contact_update(edit))->rev, 3u);
  edit.account_id = 2;
  EXPECT_EQ(run(b->contact_update(edit)).error(), model::AppError::not_found("contact"));

  // An unknown contact is deleted without complaint, but an unknown account is refused.
  ASSERT_TRUE(run(b->contact_delete(1, 4242)));
  ASSERT_TRUE(run(b->contact_delete(1, c.id)));
  EXPECT_EQ(names({1, 904, {}, std::nullopt, 0, 10}), (std::vector<std::string>{"Second"}));
  EXPECT_EQ(run(b->contact_delete(999, c.id)).error(), model::AppError::not_found("account"));
}

TEST_F(Contacts, SuggestionsPutRecentFirstAndDropDuplicates) {
  b->with_state([](MockState& s) {
    auto& a = s.accounts[1];
    std::int64_t sent = 0;
    for (const auto& f : a.folders)
      if (f.kind == model::FolderKind::Sent) sent = f.id;
    // A recent recipient comes from two places: the summary gives folder and date, the extras
    // under the same id give the addresses, so both must be added.
    auto add = [&](std::int64_t id, std::int64_t date, std::vector<model::Addr> to, std::vector<model::Addr> cc) {
      model::MessageSummary m;
      m.id = id;
      m.account_id = a.account.id;
      m.folder_id = sent;
      m.date = date;
      a.messages.push_back(m);
      a.extras[id] = MockMessageExtras{std::move(to), std::move(cc), {}, 1};
    };
    add(900000001, 100, {model::Addr::make("Old Name", "Zzqx@x.example")}, {});
    add(900000002, 200, {model::Addr::make("New Name", "zzqx@x.example")},
        {model::Addr::make("", "cc.zzqx@x.example"), model::Addr::make("", "nomatch@x.example")});
  });
  // The first address repeats a recent one in capitals and is dropped as a duplicate; the second
  // stays, so the four results are two recent and two contact entries.
  create(1, 905, "Zzqx Contact", {"ZZQX@X.EXAMPLE", "second.zzqx@x.example"});
  create(2, 905, "", {"nameless.zzqx@x.example"});

  // The query is wrapped in a space, a no-break space and a tab, which are trimmed here, unlike in
  // contacts_page.
  model::RecipientsSuggestReq req{" \xC2\xA0ZZQX\t", 1, 10};
  auto got = *run(b->recipients_suggest(req));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (model::RecipientSuggestion{model::Addr::make("New Name", "zzqx@x.example"), SuggestionSource::Recent, 2}));
  EXPECT_EQ(got[1].addr.email, "cc.zzqx@x.example");
  EXPECT_EQ(got[2], (model::RecipientSuggestion{model::Addr::make("Zzqx Contact", "second.zzqx@x.example"),
                                                SuggestionSource::Contact, 1}));
  EXPECT_EQ(got[3], (model::RecipientSuggestion{model::Addr::make("", "nameless.zzqx@x.example"),
                                                SuggestionSource::Contact, 2}));
  req.limit = 2;
  EXPECT_EQ(run(b->recipients_suggest(req))->size(), 2u);
  req.limit = 0;
  EXPECT_TRUE(run(b->recipients_suggest(req))->empty());
  // A blank query lists recent recipients before every contact address.
  model::RecipientsSuggestReq blank{"  ", std::nullopt, 100000};
  auto all = *run(b->recipients_suggest(blank));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().source, SuggestionSource::Recent);
  EXPECT_EQ(all.back().source, SuggestionSource::Contact);
  // From the first contact on, everything must be a contact, so the two sources form two blocks
  // and do not mix.
  auto first_contact = std::find_if(all.begin(), all.end(), [](auto& s) { return s.source == SuggestionSource::Contact; });
  EXPECT_TRUE(std::all_of(first_contact, all.end(), [](auto& s) { return s.source == SuggestionSource::Contact; }));
}

// python3-vobject reads every exported sample contact with its name parts.
TEST_F(Contacts, EveryExportedSampleContactCarriesItsName) {
  const auto contacts = b->with_state([](MockState& s) { return s.accounts[0].contacts; });
  model::ExportReq req{{}, (dir / "samples.vcf").string()};
  for (const auto& c : contacts) req.items.push_back({1, c.id});
  ASSERT_TRUE(run(b->export_contacts(req)));
  std::string cmd = "/usr/bin/python3 -c \"import vobject,sys\n"
                    "for c in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
                    " print(c.fn.value + '|' + c.n.value.family + '|' + c.n.value.given + '|' + c.email.value)\" " +
                    req.dest_path;
  const std::string out = output_of(cmd);
  std::string want;
  for (const auto& c : contacts)
    want += c.display_name + "|" + c.last_name.value_or("") + "|" + c.first_name.value_or("") + "|" + c.emails.front() + "\n";
  EXPECT_EQ(out, want);
  // Without contacts both texts would be empty and the comparison above would pass while testing
  // nothing.
  EXPECT_FALSE(contacts.empty());
}

TEST_F(Contacts, ExportsAreEscapedVCardsThatParse) {
  auto bare = create(1, 906, "No Mail");
  auto one = run(b->export_contact(1, bare.id));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(fs::path(*one), dir / ("morvane-contact-" + std::to_string(bare.id) + ".vcf"));
  EXPECT_EQ(read(*one), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No Mail\r\nN:;;;;\r\nEND:VCARD\r\n");

  // Written raw, the line break would end the FN line and TEL would become a property of its own.
  // The parser must instead see one name and no tel.
  auto evil = create(1, 906, "Eve\r\nTEL:123;x,y\\", {"eve@x.example"});
  std::string dest = (dir / "all.vcf").string();
  model::ExportReq req{{{1, evil.id}, {1, bare.id}}, dest};
  ASSERT_EQ(run(b->export_contacts(req)), dest);
  std::string cmd = "/usr/bin/python3 -c \"import vobject,sys\n"
                    "for c in vobject.readComponents(open(sys.argv[1]).read()):\n"
                    " print(repr(c.fn.value), 'tel' in c.contents)\" " + dest;
  const std::string out = output_of(cmd);
  // Python's repr doubles the backslash and the C++ literal doubles it again, so four stand for
  // one. The CR LF of the name comes back as a single line feed.
  EXPECT_EQ(out, "'Eve\\nTEL:123;x,y\\\\' False\n'No Mail' False\n");

  model::ExportReq missing{{{1, bare.id}, {1, 4242}}, dest};
  // One missing contact refuses the whole export, so all have to be found before the destination
  // is replaced.
  EXPECT_EQ(run(b->export_contacts(missing)).error(), model::AppError::not_found("contact"));
  EXPECT_NE(read(dest).find("Eve"), std::string::npos);  // the earlier file stays
  model::ExportReq empty{{}, dest};
  ASSERT_TRUE(run(b->export_contacts(empty)));
  EXPECT_EQ(read(dest), "");
}

}  // namespace
}  // namespace morvane::demo
