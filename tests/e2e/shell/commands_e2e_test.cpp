// The commands through the real program on the demo backend: pages, messages, flags and counts,
// opening and saving attachments, and cancelling a running request.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The desktop file is written under this name and then handed by the same name to xdg-mime, so the
// two uses must stay equal.
constexpr const char* kRecorder = "morvane-e2e-recorder.desktop";

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, just as an empty file does, so a caller that must tell the two apart has to check
// existence or size itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Googletest builds a new fixture for each test, so each has its own data folder and program
// session, and a flag changed or a file saved in one test does not reach the next.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so session_ stays empty and the test body does not run.
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    install_recorder();
    session_.emplace(data_.path());
    ASSERT_EQ(session_->failure(), "");
    // Document readiness alone is not enough: invoke() calls morvaneBridge in the page, so that
    // object must exist before a test sends its first command.
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  }

  // A desktop entry that writes down the file it is asked to open, made the default application
  // for the demo's attachment types in the program's own XDG folders.
  void install_recorder() {
    const fs::path apps = data_.path() / "applications";
    fs::create_directories(apps);
    // xdg-mime records the default applications under XDG_CONFIG_HOME, which the command below
    // points at this folder.
    fs::create_directories(data_.path() / "config");
    const fs::path script = data_.path() / "recorder.sh";
    // The unnamed stream closes at the end of the statement, so the script is complete on disk
    // before its permissions change. Each run appends one line holding the first argument.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    // The %f is replaced by the path of one file, which becomes $1 in the script. The MimeType
    // list covers the same four types as the xdg-mime call below.
    std::ofstream(apps / kRecorder) << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
                                    << " %f\nMimeType=application/pdf;image/png;image/jpeg;text/plain;\n";
    // Both XDG folders are set for this one command, so the defaults of the user who runs the
    // tests are left alone. The desktop variables are emptied so that the surrounding session's
    // desktop name is not passed on.
    std::string cmd = "XDG_DATA_HOME='" + data_.path().string() + "' XDG_CONFIG_HOME='" +
                      (data_.path() / "config").string() + "' XDG_CURRENT_DESKTOP= DE= xdg-mime default " +
                      kRecorder + " application/pdf image/png image/jpeg text/plain";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The script creates this file on its first run, so its existence shows that the recorder was
  // started.
  fs::path opened_log() const { return data_.path() / "opened.txt"; }

  // Valid only after SetUp has filled session_; dereferencing the empty optional is undefined.
  ShellSession& s() { return *session_; }

  // invoke() from the page: ["ok", value] or ["err", value].
  json invoke(const std::string& cmd, const json& args = json::object()) {
    // Both outcomes of the promise go to done, so a command the program refuses is an ordinary
    // ["err", ...] value that tests can compare. A failed r.ok() therefore means that the script
    // call itself went wrong.
    auto r = s().execute_async("morvaneBridge.invoke(arguments[0], arguments[1])"
                               ".then((v) => done(['ok', v]), (e) => done(['err', e]));",
                               json::array({cmd, args}));
    // The fatal ASSERT macros need a function returning void, so this check records the failure
    // and goes on.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value;
  }
  // On a refusal this marks the test as failed but still returns r[1], which is then the error
  // object and not a result.
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = invoke(cmd, args);
    EXPECT_EQ(r[0], "ok") << cmd << " " << r;
    return r[1];
  }

  // Every inbox of the demo accounts, the largest first.
  std::vector<json> inboxes() {
    std::vector<json> out;
    for (const auto& account : ok("account_list")) {
      for (const auto& f : ok("folders_list", {{"account_id", account["id"]}})) {
        if (f["kind"] == "inbox") out.push_back(f);
      }
    }
    // The comparison is strict, as std::sort requires, so inboxes with equal totals come in no
    // particular order.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["total"] > b["total"]; });
    return out;
  }

  json first_page(const json& folder, int limit = 50) {
    // A braced list becomes a JSON object when every element is itself a pair starting with a
    // string. {"date", "desc"} holds plain strings, so it stays an array, which is the form wanted
    // for sort.
    return ok("messages_page", {{"req",
                                 {{"account_id", folder["account_id"]},
                                  {"folder_id", folder["id"]},
                                  {"sort", {"date", "desc"}},
                                  {"offset", 0},
                                  {"limit", limit}}}});
  }

  // A message of the largest inbox with a file attachment: {account_id, message_id, attachment}.
  std::optional<json> message_with_attachment() {
    auto inbox = inboxes().front();
    // Reads at most ten pages, at offsets 0, 50 and so on to 450, which covers the 500 newest
    // messages of the inbox.
    for (int offset = 0; offset < 500; offset += 50) {
      auto page = ok("messages_page", {{"req",
                                        {{"account_id", inbox["account_id"]},
                                         {"folder_id", inbox["id"]},
                                         {"sort", {"date", "desc"}},
                                         {"offset", offset},
                                         {"limit", 50}}}});
      for (const auto& m : page["items"]) {
        // The list entry already tells whether there are attachments, which saves a message_get
        // for the other messages.
        if (!m["has_attachments"].get<bool>()) continue;
        auto content = ok("message_get", {{"account_id", m["account_id"]}, {"id", m["id"]}});
        for (const auto& a : content["attachments"]) {
          const std::string mime = a["mime"];
          // These are three of the four types the recorder is registered for, so whatever is
          // returned here can also be opened through it.
          if (mime == "application/pdf" || mime == "image/png" || mime == "image/jpeg")
            return json{{"account_id", m["account_id"]}, {"message_id", m["id"]}, {"attachment", a}};
        }
      }
    }
    return std::nullopt;
  }

  // Declared before session_ because members are destroyed in reverse order: the session goes
  // first, and its data folder after it.
  testing::TempDir data_{"morvane-e2e"};
  std::optional<ShellSession> session_;
};

TEST_F(Commands, TheLargestInboxGivesAFullFirstPageWithItsTotal) {
  auto boxes = inboxes();
  ASSERT_FALSE(boxes.empty());
  const json& largest = boxes.front();
  // With fewer than 50 messages the first page could not be full, and the size check below would
  // fail for the wrong reason.
  ASSERT_GE(largest["total"].get<int>(), 50) << largest;
  auto page = first_page(largest);
  EXPECT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["total"], largest["total"]);
  for (const auto& m : page["items"]) EXPECT_EQ(m["folder_id"], largest["id"]);
}

TEST_F(Commands, MessageOneThousandOpensWithItsContent) {
  // Starts as null and becomes an object only when an account answers, which is what the is_object
  // check after the loop relies on.
  json content;
  for (const auto& account : ok("account_list")) {
    // Uses invoke() and not ok(), since a refusal is expected from accounts without this message;
    // the only error kind accepted for them is notfound.
    auto r = invoke("message_get", {{"account_id", account["id"]}, {"id", 1000}});
    if (r[0] == "ok") {
      content = r[1];
      break;
    }
    EXPECT_EQ(r[1]["kind"], "notfound") << r;
  }
  ASSERT_TRUE(content.is_object()) << "no account holds message 1000";
  EXPECT_EQ(content["summary"]["id"], 1000);
  EXPECT_FALSE(content["summary"]["subject"].get<std::string>().empty());
  EXPECT_TRUE(content["html"].is_string() || content["text"].is_string()) << content;
}

TEST_F(Commands, MarkingReadChangesTheFoldersUnreadCount) {
  auto inbox = inboxes().front();
  auto page = first_page(inbox);
  json unread;
  for (const auto& m : page["items"]) {
    if (!m["read"].get<bool>()) {
      unread = m;
      break;
    }
  }
  ASSERT_TRUE(unread.is_object()) << "no unread message on the first page";
  // Asks the program again at each call, so it sees the count after a change and not the one in
  // the earlier folder list. It gives -1 when the folder is no longer listed.
  auto count = [&] {
    for (const auto& f : ok("folders_list", {{"account_id", inbox["account_id"]}}))
      if (f["id"] == inbox["id"]) return f["unread"].get<int>();
    return -1;
  };
  const int before = count();
  EXPECT_EQ(before, inbox["unread"].get<int>());
  // This request is an array read by position: the account, a list of message ids, the new read
  // state, and a null. With 12 unread before, the count must go to 11 here and back to 12 after
  // the second call.
  EXPECT_EQ(ok("messages_set_flags", {{"req", {inbox["account_id"], {unread["id"]}, true, nullptr}}}), nullptr);
  EXPECT_EQ(count(), before - 1);
  EXPECT_EQ(ok("messages_set_flags", {{"req", {inbox["account_id"], {unread["id"]}, false, nullptr}}}), nullptr);
  EXPECT_EQ(count(), before);
}

TEST_F(Commands, AnOpenedAttachmentIsAPrivateCopyHandedToTheDefaultApplication) {
  auto found = message_with_attachment();
  ASSERT_TRUE(found) << "no message with a file attachment";
  const json& a = (*found)["attachment"];
  json args = {{"account_id", (*found)["account_id"]}, {"message_id", (*found)["message_id"]}, {"attachment_id", a["id"]}};
  const std::string cache = ok("attachment_path", args);
  EXPECT_EQ(ok("attachment_open", args), nullptr);
  // The command may answer before the other application has run, so this polls for up to 200 times
  // 50 ms, about ten seconds.
  for (int i = 0; i < 200 && !fs::exists(opened_log()); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(opened_log())) << "the recorder was not started";
  std::string opened = slurp(opened_log());
  // Also guards the next step, because pop_back on an empty string is undefined.
  ASSERT_FALSE(opened.empty());
  opened.pop_back();  // the newline
  EXPECT_NE(opened, cache);
  EXPECT_EQ(fs::path(opened).filename(), a["name"].get<std::string>());
  // The copy sits one folder below "opened", as in morvane/opened/x/report.pdf, hence the two
  // parent_path steps.
  EXPECT_EQ(fs::path(opened).parent_path().parent_path(), data_.path() / "morvane" / "opened");
  struct stat st {};
  // lstat does not follow links, so a symbolic link to the cached file would show its own mode and
  // not that of its target.
  ASSERT_EQ(::lstat(opened.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(opened), slurp(cache));
}

TEST_F(Commands, AnAttachmentIsSavedOnlyWhereTheSaveDialogAnswered) {
  auto found = message_with_attachment();
  ASSERT_TRUE(found) << "no message with a file attachment";
  json args = {{"account_id", (*found)["account_id"]},
               {"message_id", (*found)["message_id"]},
               {"attachment_id", (*found)["attachment"]["id"]}};
  const std::string bytes = slurp(ok("attachment_path", args).get<std::string>());
  // slurp() gives an empty string for a missing file too, so without this the final comparison
  // could hold with nothing saved.
  ASSERT_FALSE(bytes.empty());

  const fs::path made_up = data_.path() / "made-up.bin";
  json save = args;
  save["dest_path"] = made_up.string();
  EXPECT_EQ(invoke("attachment_save", save),
            json::array({"err", {{"kind", "policy"}, {"message", "the path was not chosen in this window"}}}));
  // The refusal must also leave nothing behind; an error answer alone would not show that.
  EXPECT_FALSE(fs::exists(made_up));

  const fs::path chosen = data_.path() / "chosen" / "saved.bin";
  fs::create_directories(chosen.parent_path());
  // What the save dialog grants when the user picks `chosen`.
  EXPECT_EQ(ok("e2e_grant_save", {{"path", chosen.string()}}), nullptr);
  // The request differs from the refused one only in its path, so the grant just made is what
  // decides the outcome.
  save["dest_path"] = chosen.string();
  EXPECT_EQ(ok("attachment_save", save), nullptr);
  EXPECT_EQ(slurp(chosen), bytes);
}

TEST_F(Commands, RequestCancelStopsARunningUnifiedPage) {
  // Both calls leave the page in one turn; should the cancel ever overtake the page's
  // registration it answers false, and the pair is tried again.
  json r;
  // Declared outside the loop because the last check needs the id of the attempt that succeeded.
  int attempt = 0;
  for (; attempt < 20; ++attempt) {
    // Each try takes a new id, 7000 to 7019, so it cannot meet a page left over from an earlier
    // try. The page's rejection is turned into an ['err', e] value, because otherwise Promise.all
    // would reject and the cancel's answer would be lost.
    auto answer = s().execute_async(R"(
      const id = 7000 + arguments[0];
      const page = morvaneBridge.invoke('unified_page', {req: ['all_inboxes', ['date', 'desc'], 0, 200], request_id: id})
        .then((v) => ['ok', v.items.length], (e) => ['err', e]);
      const cancel = morvaneBridge.invoke('request_cancel', {request_id: id});
      Promise.all([page, cancel]).then(([p, c]) => done({page: p, cancel: c}), (e) => done({error: e}));
    )",
                                    json::array({attempt}));
    ASSERT_TRUE(answer.ok()) << answer.error();
    r = answer.value;
    // If the script reported an error there is no "cancel" key; the lookup then yields null, and
    // the loop tries again.
    if (r["cancel"] == true) break;
  }
  ASSERT_EQ(r["cancel"], true) << r;
  EXPECT_EQ(r["page"], json::array({"err", {{"kind", "cancelled"}, {"message", "cancelled"}}})) << r;
  // The id is free again: cancelling it once more finds nothing.
  EXPECT_EQ(ok("request_cancel", {{"request_id", 7000 + attempt}}), false);
}

}  // namespace
}  // namespace morvane::e2e
