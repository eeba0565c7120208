// Writes the fixtures that the front-end's unit tests check their records against: one record
// of each kind the front-end receives, as the core's own writers produce it, and the command
// names of the dispatch table. A fixture that differs from what is written here is rewritten
// and the test fails, so a stale fixture is noticed and the new one can be committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/ipc/attachments.hpp"
#include "morvane/ipc/dispatch.hpp"
#include "morvane/ipc/writers.hpp"
#include "morvane/model/json.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_UI_FIXTURES[];

namespace morvane::ipc {
namespace {

using namespace morvane::model;

const std::filesystem::path kDir = MORVANE_UI_FIXTURES;

// True when the file already held `text`; otherwise writes it.
bool up_to_date(const std::string& name, const std::string& text) {
  std::filesystem::path p = kDir / name;
  std::ifstream in(p, std::ios::binary);
  std::stringstream old;
  if (in) old << in.rdbuf();
  if (in && old.str() == text) return true;
  std::filesystem::create_directories(kDir);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return false;
}

std::string text_of(const WriteResult& r) {
  EXPECT_TRUE(r.has_value());
  return r ? *r + "\n" : std::string{};
}

MessageSummary summary() {
  MessageSummary s;
  s.id = 134217728;
  s.account_id = 1;
  s.folder_id = 1;
  s.from = Addr{"Alex Morgan", "alex.morgan@northwind.example"};
  s.to_preview = "Demo User";
  s.subject = "Quarterly capacity review";
  s.preview = "Hi all";
  s.date = 1793188800000;
  s.read = true;
  s.flagged = false;
  s.has_attachments = true;
  s.importance = Importance::High;
  s.size = 4096;
  s.conversation_id = "c12";
  s.last_verb = LastVerb::ReplyToAll;
  s.keywords = {"$ORV_P2"};
  s.key = "1:0";
  return s;
}

TEST(UiFixtures, CommandNames) {
  std::string text;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    text += command_name(static_cast<Command>(i));
    text += '\n';
  }
  EXPECT_TRUE(up_to_date("commands.txt", text)) << "commands.txt was stale; it has been rewritten";
}

TEST(UiFixtures, Records) {
  Account account{1, "demo.user@northwind.example", "Demo User",
                  "https://mail.northwind.example/Microsoft-Server-ActiveSync", "14.1",
                  std::nullopt, 0, std::nullopt};
  Folder folder{9, 1, 8, "Helios", FolderKind::User, 3, 35};

  MessageContent content;
  content.summary = summary();
  content.to = {Addr{"Demo User", "demo.user@northwind.example"}};
  content.cc = {Addr{std::nullopt, "noc@northwind.example"}};
  content.bcc = {};
  content.reply_to = {};
  content.html = "<p>Hi</p>";
  content.text = "Hi";
  content.attachments = {MessageAttachment{1, "notes.txt", "text/plain", 1204, false, std::nullopt}};
  content.remote_content_blocked = true;

  Page<MessageSummary> page{2500, {summary()}};

  Settings settings = Settings::defaults();
  settings.data_dir = "/home/u/mail";

  SyncStatus status{{AccountSyncStatus{1, AccountState::Idle, 1793188800000, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt}},
                    734003200, std::uint64_t{2147483648}};

  AboutInfo about{"0.0.2", "unknown", "2026-10-30T01:01:37.889Z", "1.0", "2.42", "linux", "14.1",
                  AboutServer{"https://mail.northwind.example/Microsoft-Server-ActiveSync", "SOGo 5"}, std::nullopt};

  SearchBatch batch{7, SearchSource::Local, {summary()}, 1, 1, true};

  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"account.json", text_of(account_response_json(account))},
      {"folder.json", text_of(json::to_string(folder))},
      {"message_summary.json", text_of(json::to_string(summary()))},
      {"message_content.json", text_of(message_detail_response_json(content))},
      {"page.json", text_of(message_page_response_json(page))},
      {"settings.json", text_of(settings_response_json(settings))},
      {"sync_status.json", text_of(sync_status_response_json(status))},
      {"about_info.json", text_of(about_info_response_json(about))},
      {"licences.json", text_of(licence_list_response_json({LicenceEntry{"Selawik", "OFL-1.1", "text"}}))},
      {"search_batch.json", text_of(json::to_string(batch))},
  };
  for (const auto& [name, text] : fixtures) {
    EXPECT_TRUE(up_to_date(name, text)) << name << " was stale; it has been rewritten";
  }
}

}  // namespace
}  // namespace morvane::ipc
