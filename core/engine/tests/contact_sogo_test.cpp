// Contacts written through the engine's operations against a real SOGo on loopback, read back
// through a second ActiveSync device of the same user, and a card another client put there over
// CardDAV that keeps every field through an edit here.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "morvane/eas/contact.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "sogo_dav.hpp"
#include "sogo_engine.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using sogo::SogoHarness;

// The suite's harness; each case starts the engine with alice's account on a data folder of
// its own when it is ready to.
class ContactsThroughSogo : public sogo::SogoSuite<> {
 protected:
  void start_engine() {
    const fs::path data = tmp.path() / "data";
    auto secrets = std::make_shared<MemorySecrets>();
    auto id = sogo::add_account(*harness, data, "alice", "", secrets.get());
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    auto running = sogo::start_and_bring_up(*harness, data, secrets, account);
    ASSERT_TRUE(running) << running.error().message;
    engine = running->engine;
    rt = running->rt;
    auto found = store::folder_id_by_kind(*rt->store, model::FolderKind::Contacts);
    ASSERT_TRUE(found && *found);
    folder = **found;
  }
  void TearDown() override {
    if (engine) engine->shutdown();
  }
  template <class Op>
  auto on_lane(Op op) {
    return sogo::on_lane(*engine, std::move(op));
  }

  morvane::testing::TempDir tmp{"morvane-contact-sogo"};
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  std::int64_t account = 0;
  std::int64_t folder = 0;
};

TEST_F(ContactsThroughSogo, CreatedChangedAndDeletedHereReadBackOnASecondDevice) {
  ASSERT_NO_FATAL_FAILURE(start_engine());

  boost::asio::io_context io;
  auto reader = sogo::second_device(io, *harness, "alice", "PIMREADER0001");
  ASSERT_TRUE(reader) << reader.error().to_string();
  const std::string collection = sogo::collection_of_type(io, *reader, 9);
  ASSERT_FALSE(collection.empty());
  const auto find = [&](const std::string& server_id) -> std::optional<model::Contact> {
    for (const auto& item : sogo::read_all(io, *reader, collection)) {
      if (item.server_id == server_id) return eas::contact_from_eas(item.data).contact;
    }
    return std::nullopt;
  };

  model::Contact dana;
  dana.account_id = account;
  dana.folder_id = folder;
  dana.display_name = "Dana Pim35";
  dana.first_name = "Dana";
  dana.last_name = "Pim35";
  dana.emails = {"dana.pim35@example.org"};
  dana.phones = {{"mobile", "+1 555 0135"}};
  auto made = on_lane(engine->contact_create(dana));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->rev, 1u);
  auto ref = contact_server_ref(*rt->store, made->id);
  ASSERT_TRUE(ref && ref->server_id) << "the server's id is stored";
  const std::string server_id = *ref->server_id;
  auto seen = find(server_id);
  ASSERT_TRUE(seen) << "created here, on the second device";
  EXPECT_EQ(seen->last_name, "Pim35");
  EXPECT_EQ(seen->emails, dana.emails);

  model::Contact edit = *made;
  edit.notes = "changed on the first device";
  edit.company = "Widgets Ltd";
  edit.base_rev = made->rev;
  auto changed = on_lane(engine->contact_update(edit));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_GT(changed->rev, made->rev);
  seen = find(server_id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->notes, "changed on the first device");
  EXPECT_EQ(seen->company, "Widgets Ltd");

  auto gone = on_lane(engine->contact_delete(account, made->id));
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(find(server_id)) << "deleted here, gone on the second device";
}

// Every content line of the card but the ones an edit rewrites (its revision, the edited
// field), sorted, each with its parameters in sorted order (SOGo writes them back in an order
// of its own): what must come through the edit unchanged.
std::vector<std::string> kept_lines(const std::string& card, const std::string& edited) {
  std::vector<std::string> out;
  for (const std::string& l : sogo::content_lines(card)) {
    if (l.starts_with("REV:") || l.starts_with(edited + ":") || l.starts_with(edited + ";")) continue;
    const std::size_t colon = l.find(':');
    std::vector<std::string> parts;
    std::string head = l.substr(0, colon);
    for (std::size_t at = 0, semi; at <= head.size(); at = semi + 1) {
      semi = std::min(head.find(';', at), head.size());
      parts.push_back(head.substr(at, semi - at));
    }
    std::sort(parts.begin() + 1, parts.end());
    std::string line = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) line += ";" + parts[i];
    out.push_back(line + l.substr(colon));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ContactsThroughSogo, ACardFromCardDavKeepsEveryFieldThroughAnEditHere) {
  const std::string uid = "keep-card-" + std::to_string(::getpid());
  const std::string path = "Contacts/personal/" + uid + ".vcf";
  const std::string card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
      "\r\nFN:Dana Keep\r\nN:Keep;Dana;Quinn;Dr.;Jr.\r\nNICKNAME:Dee\r\nORG:Widgets Ltd;Research\r\n"
      "TITLE:Analyst\r\nROLE:Lead\r\nEMAIL;TYPE=work:dana.keep@example.org\r\nEMAIL;TYPE=home:dana@home.example\r\n"
      "TEL;TYPE=cell:+1 555 0101\r\nTEL;TYPE=work:+1 555 0102\r\nTEL;TYPE=home:+1 555 0103\r\n"
      "ADR;TYPE=work:;;1 Main St;Springfield;IL;62701;USA\r\nADR;TYPE=home:;;2 Elm St;Shelbyville;IL;62565;USA\r\n"
      "BDAY:1980-02-03\r\nNOTE:Met at the fair\r\nURL:https://dana.example.org\r\nCATEGORIES:Friends,Research\r\n"
      "X-AIM:dana.aim\r\nPHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/"
      "pLvAAAAAElFTkSuQmCC\r\nEND:VCARD\r\n";
  ASSERT_TRUE(sogo::dav(*harness, "alice", "PUT", path, "text/vcard; charset=utf-8", card)) << "CardDAV PUT";
  auto before = sogo::dav(*harness, "alice", "GET", path);
  ASSERT_TRUE(before) << "CardDAV GET";

  // Started after the put: SOGo lists a change only to a sync key of an earlier second.
  ASSERT_NO_FATAL_FAILURE(start_engine());
  ASSERT_TRUE(on_lane(sync_folder(engine, rt, folder)));
  auto page = store::contacts_page(*rt->store, folder, std::string("Dana Keep"), 0, 10);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->items.size(), 1u) << "the card did not arrive";
  const model::Contact& read = page->items[0];
  // What SOGo sends of the card is read into the contact's own fields.
  EXPECT_EQ(read.middle_name, "Quinn");
  EXPECT_EQ(read.name_prefix, "Dr.");
  EXPECT_EQ(read.name_suffix, "Jr.");
  EXPECT_EQ(read.nickname, "Dee");
  EXPECT_EQ(read.department, "Research");
  EXPECT_EQ(read.categories, (std::vector<std::string>{"Friends", "Research"}));
  EXPECT_EQ(read.im, (std::vector<std::string>{"dana.aim"}));

  model::Contact edit = read;
  edit.job_title = "Principal";
  edit.base_rev = read.rev;
  auto changed = on_lane(engine->contact_update(edit));
  ASSERT_TRUE(changed) << changed.error().message;

  auto after = sogo::dav(*harness, "alice", "GET", path);
  ASSERT_TRUE(after) << "CardDAV GET after the edit";
  const auto lines = sogo::content_lines(*after);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TITLE:Principal"), lines.end()) << *after;
  EXPECT_EQ(kept_lines(*after, "TITLE"), kept_lines(*before, "TITLE")) << "before:\n" << *before << "after:\n" << *after;
  ASSERT_TRUE(on_lane(engine->contact_delete(account, read.id)));
}

}  // namespace
}  // namespace morvane::engine
