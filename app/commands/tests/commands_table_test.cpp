// Every command of the table against a recording backend: the payload, the operation it reaches
// with its arguments, and the answer.
#include <functional>
#include <fstream>

#include "harness.hpp"
#include "morvane/ipc/writers.hpp"

namespace morvane::commands::testing {
namespace {

// The expected text comes from the same writers that the commands' replies are compared with, so
// these rows check which reply is sent, not how the writer spells it. The result is dereferenced
// unchecked and must hold a value.
std::string ok(ipc::WriteResult w) { return "ok " + *w; }
// A bad argument is answered with a bare JSON string, unlike a failed operation, whose answer is
// an object with `kind` and `message`.
std::string arg_err(std::string text) { return "err " + ipc::json_string(text); }

// `from` must not be empty, since an empty pattern matches at every position. The search resumes
// behind the inserted text, so a replacement that contains the pattern is not expanded again: with
// "$D" set to "/tmp/t", "$D/in.ics" becomes "/tmp/t/in.ics".
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One call and its whole visible effect. Empty `calls` means the command must be refused before
// any operation is reached, which is what the rows with bad arguments expect.
struct Row {
  const char* command;
  std::string body;    // "$D": the test folder; "BYTES": a raw-bytes payload
  std::string calls;   // the operations reached, "; "-separated, in their JSON argument forms
  std::string answer;  // show() of the reply
  // Replaces a canned answer of the backend before the command runs. Rows without a script get the
  // backend's defaults, such as an empty page or an empty list.
  std::function<void(RecordingBackend&)> script = {};
};

// Holds only the folder and files that the rows share; backend, state and grants are made anew for
// each row in the test body.
struct CommandsTable : ::testing::Test {
  morvane::testing::TempDir dir{"morvane-commands-table"};
  // Declared after `dir` because members are initialised in order. The canonical form is used for
  // the payloads, the grants and the expected calls alike, so a link in the temporary path can't
  // make them differ.
  std::string d = std::filesystem::canonical(dir.path()).native();

  // The file to import and the folder to save into have to exist beforehand. The three save
  // targets are left uncreated; they only receive a grant.
  void SetUp() override {
    std::ofstream(d + "/in.ics") << "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    std::filesystem::create_directory(d + "/folder");
  }
};

// Runs each row through the real command code and compares three things: the operations reached
// with their arguments, the reply, and that no request stays registered. Good and bad payloads of
// a command sit next to each other, so a change in argument reading shows up beside the case that
// should still work.
TEST_F(CommandsTable, EachCommandReachesItsOperationAndAnswers) {
  // A default contact serves as both payload and expected argument, so the row checks that a full
  // record survives being read and written again without listing its fields.
  const std::string contact = model::json::to_string(model::Contact{});
  // A record may be given as an array of its fields in order, but then it must be complete:
  // [1,[5],null,true] is accepted, while [1,[5]] has 2 of 4 elements. Elements are checked in
  // turn, so in account_update's [4,"hunter2"] the wrong type of the second is reported before the
  // length.
  const std::string flags_reason = "invalid length 2, expected struct SetFlagsReq with 4 elements";

  // Numbers are tried at the edge of their type: 4294967296 is one more than a u32 holds,
  // 2147483648 one more than an i32, and -2147483648 is the smallest i32 and passes. Unknown keys
  // are ignored, as with "x" or "requestId", but a known key with the wrong type is refused even
  // if it is optional, as with a string for `request_id`. Optional fields left out appear in the
  // recorded call with their defaults, such as null, false or "skip".
  const std::vector<Row> rows = {
      // messages_page and unified_page
      {"messages_page",
       R"({"req":{"account_id":1,"folder_id":2,"sort":{"field":"date","dir":"desc"},"offset":0,"limit":50,"x":1},"request_id":7})",
       R"(messages_page({"account_id":1,"folder_id":2,"sort":{"field":"date","dir":"desc"},"offset":0,"limit":50}))",
       R"(ok {"total":120,"items":[]})",
       [](RecordingBackend& b) {
         // A total of 120 with no items shows that the total is passed on from the backend and not
         // counted from the list.
         b.then_messages_page = [](model::MessagesPageReq) -> model::Result<model::Page<model::MessageSummary>> {
           return model::Page<model::MessageSummary>{120, {}};
         };
       }},
      {"messages_page",
       R"({"req":{"account_id":1,"folder_id":2,"sort":{"field":"date","dir":"desc"},"offset":0,"limit":4294967296}})",
       "",
       arg_err("invalid args `req` for command `messages_page`: invalid value: integer `4294967296`, "
               "expected u32")},
      {"messages_page",
       R"({"req":{"account_id":1,"folder_id":2,"sort":{"field":"date","dir":"desc"},"offset":-1,"limit":5}})",
       "",
       arg_err("invalid args `req` for command `messages_page`: invalid value: integer `-1`, expected u32")},
      {"messages_page", R"({"request_id":3})", "",
       arg_err("invalid args `req` for command `messages_page`: command messages_page missing required key req")},
      {"messages_page",
       R"({"req":[1,2,["subject","asc"],0,5],"requestId":"not read","folder":9})",
       R"(messages_page({"account_id":1,"folder_id":2,"sort":{"field":"subject","dir":"asc"},"offset":0,"limit":5}))",
       R"(ok {"total":0,"items":[]})"},
      {"messages_page", R"({"req":[1,2,["subject","asc"],0,5],"request_id":"7"})", "",
       arg_err("invalid args `request_id` for command `messages_page`: invalid type: string \"7\", expected u64")},
      {"unified_page", R"({"req":["flagged",{"field":"from","dir":"asc"},0,10],"request_id":0})",
       R"(unified_page({"view":"flagged","sort":{"field":"from","dir":"asc"},"offset":0,"limit":10}))",
       R"(ok {"total":0,"items":[]})"},
      {"unified_page", "BYTES", "",
       arg_err("invalid args `req` for command `unified_page`: command unified_page expected a value for key req "
               "but the IPC call used a bytes payload")},
      // accounts and folders
      {"account_add", R"({"req":{"email":"a@example.org","password":"pw"}})",
       R"(account_add({"email":"a@example.org","password":"pw","server_url":null,"username":null}))",
       ok(ipc::account_response_json({}))},
      {"account_add", R"({"req":["a@example.org","pw",null,null]})",
       R"(account_add({"email":"a@example.org","password":"pw","server_url":null,"username":null}))",
       ok(ipc::account_response_json({}))},
      {"account_add", R"({"req":{"email":"a@example.org"}})", "",
       arg_err("invalid args `req` for command `account_add`: missing field `password`")},
      {"account_update", R"({"req":{"id":4,"sort_order":2147483648}})", "",
       arg_err("invalid args `req` for command `account_update`: invalid value: integer, expected i32")},
      // A value that does not fit a record with a password is never repeated in the answer.
      {"account_add", R"({"req":{"email":"a@example.org","password":123456}})", "",
       arg_err("invalid args `req` for command `account_add`: invalid type: integer, expected a string")},
      {"account_update", R"({"req":[4,"hunter2"]})", "",
       arg_err("invalid args `req` for command `account_update`: invalid type: string, expected struct "
               "ImapSettings")},
      {"account_update", R"({"req":{"id":4,"sort_order":-2147483648}})",
       R"(account_update({"id":4,"imap":null,"display_name":null,"signature_html":null,"sort_order":-2147483648,"password":null}))",
       ok(ipc::account_response_json({}))},
      {"account_remove", R"({"account_id":3,"request_id":1})", "account_remove(3)", "ok null"},
      {"account_rebuild", R"({"account_id":3})", "account_rebuild(3)", R"(ok "/data/accounts/3/account.db.damaged-1")",
       [](RecordingBackend& b) {
         // The operation's string has to arrive as the reply's JSON string, unchanged.
         b.then_account_rebuild = [](std::int64_t) -> model::Result<std::string> {
           return std::string("/data/accounts/3/account.db.damaged-1");
         };
       }},
      {"account_remove", R"({"account_id":"3"})", "",
       arg_err("invalid args `account_id` for command `account_remove`: invalid type: string \"3\", expected i64")},
      {"account_list", R"({})", "account_list()", "ok []"},
      {"folders_list", R"({"account_id":3})", "folders_list(3)", "ok []"},
      {"folders_list", R"({})", "",
       arg_err("invalid args `account_id` for command `folders_list`: command folders_list missing required key "
               "account_id")},
      // messages
      {"message_get", R"({"account_id":1,"id":42})", "message_get(1,42)",
       ok(ipc::message_detail_response_json({}))},
      {"message_get", R"({"account_id":1,"message_id":42})", "",
       arg_err("invalid args `id` for command `message_get`: command message_get missing required key id")},
      {"messages_set_flags", R"({"req":[1,[5],null,true]})",
       R"(messages_set_flags({"account_id":1,"ids":[5],"read":null,"flagged":true}))", "ok null"},
      {"messages_set_flags", R"({"req":[1,[5]]})", "",
       arg_err("invalid args `req` for command `messages_set_flags`: " + flags_reason)},
      {"messages_move", R"({"req":{"account_id":1,"ids":[2,3],"target_folder_id":9}})",
       R"(messages_move({"account_id":1,"ids":[2,3],"target_folder_id":9}))", "ok null"},
      {"messages_move", R"({"req":{"account_id":1,"ids":[2]}})", "",
       arg_err("invalid args `req` for command `messages_move`: missing field `target_folder_id`")},
      {"messages_delete", R"({"req":{"account_id":1,"ids":[2]}})",
       R"(messages_delete({"account_id":1,"ids":[2],"permanent":false}))", "ok null"},
      {"messages_junk", R"({"req":{"account_id":1,"ids":[2],"junk":true}})",
       R"(messages_junk({"account_id":1,"ids":[2],"junk":true}))", "ok null"},
      {"remote_content_allow", R"({"account_id":3,"req":{"sender":"a@example.org","allow":true}})",
       R"(remote_content_allow(3,{"sender":"a@example.org","allow":true}))", "ok null"},
      {"remote_content_allow", R"({"req":{"account_id":3,"sender":"a@example.org","allow":true}})", "",
       arg_err("invalid args `account_id` for command `remote_content_allow`: command remote_content_allow "
               "missing required key account_id")},
      {"remote_content_allow", R"({"account_id":3,"req":{"allow":true}})", "",
       arg_err("invalid args `req` for command `remote_content_allow`: missing field `sender`")},
      // attachments (attachment_open has its own table)
      {"attachment_save", R"({"account_id":1,"message_id":2,"attachment_id":3,"dest_path":"$D/out.bin"})",
       R"(attachment_save(1,2,3,"$D/out.bin",replace))", "ok null"},
      {"attachment_save", R"({"account_id":1,"message_id":2,"attachment_id":3,"dest_path":"$D/folder/a.pdf"})",
       R"(attachment_save(1,2,3,"$D/folder/a.pdf",new_name))", "ok null"},
      {"attachment_save", R"({"account_id":1,"message_id":2,"attachment_id":3})", "",
       arg_err("invalid args `dest_path` for command `attachment_save`: command attachment_save missing required "
               "key dest_path")},
      {"attachment_path", R"({"account_id":1,"message_id":2,"attachment_id":3})", "attachment_path(1,2,3)",
       R"(ok "/cache/blob\\x")",
       [](RecordingBackend& b) {
         // The path holds a single backslash, written twice in this C++ literal. The reply doubles
         // it because JSON requires that, and the raw string in the expected answer shows those
         // two characters as they are sent.
         b.then_attachment_path = [](std::int64_t, std::int64_t, std::int64_t) -> model::Result<std::filesystem::path> {
           return std::filesystem::path("/cache/blob\\x");
         };
       }},
      {"attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":3,"confirmed":null})",
       "attachment_path(1,2,3); message_get(1,2)", R"(err {"kind":"notfound","message":"attachment"})"},
      {"attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":3,"confirmed":"yes"})", "",
       arg_err("invalid args `confirmed` for command `attachment_open`: invalid type: string \"yes\", expected a "
               "boolean")},
      // contacts
      {"contact_update", "{\"c\":" + contact + "}", "contact_update(" + contact + ")",
       ok(ipc::contact_response_json({}))},
      {"contact_update", R"({"contact":{}})", "",
       arg_err("invalid args `c` for command `contact_update`: command contact_update missing required key c")},
      {"contact_delete", R"({"account_id":1,"id":9})", "contact_delete(1,9)", "ok null"},
      // import and export
      {"import_file", R"({"path":"$D/in.ics"})", R"(import_file("$D/in.ics"))",
       ok(ipc::import_preview_response_json({}))},
      {"import_commit", R"({"preview":{"preview_id":"p","kind":"ics","events":[],"contacts":[],"warnings":[]}})",
       R"(import_commit({"preview_id":"p","kind":"ics","events":[],"contacts":[],"warnings":[],"event_duplicates":[],"contact_duplicates":[],"duplicate_policy":"skip","target_account_id":null,"target_folder_id":null}))",
       "ok 0"},
      {"import_commit",
       R"({"preview":{"preview_id":"p","kind":"vcf","events":[],"contacts":[],"warnings":[],"target_account_id":1,"target_folder_id":2}})",
       R"(import_commit({"preview_id":"p","kind":"vcf","events":[],"contacts":[],"warnings":[],"event_duplicates":[],"contact_duplicates":[],"duplicate_policy":"skip","target_account_id":1,"target_folder_id":2}))",
       "ok 4000000000",
       [](RecordingBackend& b) {
         // 4000000000 fits a u32 but not an i32, whose largest value is 2147483647. If the count
         // passed through a signed 32-bit type on its way out, the answer would be -294967296.
         b.then_import_commit = [](model::ImportPreview) -> model::Result<std::uint32_t> { return 4000000000u; };
       }},
      {"import_commit", R"({"preview":{"preview_id":"p","kind":"ics","events":[],"contacts":[]}})", "",
       arg_err("invalid args `preview` for command `import_commit`: missing field `warnings`")},
      {"export_event", R"({"account_id":1,"id":5})", "export_event(1,5)", R"(ok "/tmp/morvane-event-1-5.ics")",
       [](RecordingBackend& b) {
         // The reply is the path that the operation returned; the command does not build one from
         // the ids.
         b.then_export_event = [](std::int64_t, std::int64_t) -> model::Result<std::string> {
           return std::string("/tmp/morvane-event-1-5.ics");
         };
       }},
      {"export_contact", R"({"account_id":1,"id":6})", "export_contact(1,6)", R"(ok "C:\\x\\c.vcf")",
       [](RecordingBackend& b) {
         // Backslashes again, this time in a plain string result: C:\x\c.vcf has to be escaped
         // just like the path of attachment_path.
         b.then_export_contact = [](std::int64_t, std::int64_t) -> model::Result<std::string> {
           return std::string("C:\\x\\c.vcf");
         };
       }},
      {"export_events", R"({"req":{"items":[{"account_id":1,"id":5}],"dest_path":"$D/events.ics"}})",
       R"(export_events({"items":[{"account_id":1,"id":5}],"dest_path":"$D/events.ics"}))", R"(ok "$D/events.ics")",
       [](RecordingBackend& b) {
         // Returns the destination it was given, so the answer also proves that `dest_path`
         // reached the operation intact. The export_contacts row below has no script and gets the
         // default empty string.
         b.then_export_events = [](model::ExportReq r) -> model::Result<std::string> { return r.dest_path; };
       }},
      {"export_contacts", R"({"req":{"items":[],"dest_path":"$D/contacts.vcf"}})",
       R"(export_contacts({"items":[],"dest_path":"$D/contacts.vcf"}))", R"(ok "")"},
      {"export_contacts", R"({"req":{"items":[]}})", "",
       arg_err("invalid args `req` for command `export_contacts`: missing field `dest_path`")},
      // PIM drafts
      {"pim_draft_save", R"({"draft":{"key":"k","kind":"event","payload":"{}"}})",
       R"(pim_draft_save({"key":"k","kind":"event","account_id":null,"payload":"{}","saved_at":0}))",
       ok(ipc::pim_draft_response_json({}))},
      {"pim_draft_save", R"({"draft":{"key":"k","kind":"task","payload":"{}"}})", "",
       arg_err("invalid args `draft` for command `pim_draft_save`: unknown variant `task`, expected `event` or "
               "`contact`")},
      {"pim_draft_list", R"({})", "pim_draft_list()", "ok []"},
      {"pim_draft_delete", R"({"key":"k"})", R"(pim_draft_delete("k"))", "ok null"},
      {"pim_draft_delete", R"({})", "",
       arg_err("invalid args `key` for command `pim_draft_delete`: command pim_draft_delete missing required key "
               "key")},
      // sync and settings
      {"sync_now", R"({})", "sync_now(null)", "ok null"},
      {"sync_now", R"({"account_id":4})", "sync_now(4)", "ok null"},
      {"sync_now", R"({"account_id":"4"})", "",
       arg_err("invalid args `account_id` for command `sync_now`: invalid type: string \"4\", expected i64")},
      {"sync_status", R"({})", "sync_status()", ok(ipc::sync_status_response_json({}))},
      {"settings_get", R"({})", "settings_get()", ok(ipc::settings_response_json({}))},
      {"settings_set",
       R"({"s":{"theme":"dark","density":"compact","reading_pane":"off","remote_content":"allow_all","sync_window_days":7,"max_server_requests":2}})",
       R"(settings_set({"theme":"dark","density":"compact","reading_pane":"off","remote_content":"allow_all","sync_window_days":7,"cache_budget_bytes":null,"data_dir":null,"max_server_requests":2}))",
       "ok null"},
      {"settings_set",
       R"({"settings":{"theme":"dark","density":"compact","reading_pane":"off","remote_content":"allow_all","sync_window_days":7,"max_server_requests":2}})",
       "", arg_err("invalid args `s` for command `settings_set`: command settings_set missing required key s")},
      {"settings_set",
       R"({"s":{"theme":"dark","density":"roomy","reading_pane":"off","remote_content":"allow_all","sync_window_days":7,"max_server_requests":2}})",
       "",
       arg_err("invalid args `s` for command `settings_set`: unknown variant `roomy`, expected `compact` or "
               "`comfortable`")},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.body);
    // A new harness for each row: the recorded calls, grants and registered requests of one row
    // can't leak into the next.
    Harness h;
    // Grants are given to "main", the window label that the bytes call below uses too.
    // "$D/out.bin" has a grant of its own, and its row expects the save to arrive as `replace`.
    for (auto g : {"/out.bin", "/events.ics", "/contacts.vcf"}) h.state->grants->grant_save("main", d + g);
    h.state->grants->grant_read("main", d + "/in.ics");
    // A grant for the folder, not for a file in it. The row saving "$D/folder/a.pdf" relies on it
    // and expects `new_name` instead of `replace`.
    h.state->grants->grant_folder("main", d + "/folder");
    // Has to come before the call, which uses whatever handler is set at that time.
    if (row.script) row.script(*h.fake);
    std::string answer;
    // "BYTES" is a marker and not a payload. Such a body is no JSON text, so it can't go through
    // call(), and the request is started and run by hand.
    if (row.body == "BYTES") {
      auto r = h.start_body("main", row.command, ipc::Body{ipc::Bytes{1, 2}});
      h.run();
      // If no reply came, the word makes the comparison below fail readably; dereferencing the
      // empty reply would be undefined.
      answer = *r ? show(**r) : "unanswered";
    } else {
      answer = h.call(row.command, replace_all(row.body, "$D", d));
    }
    std::string calls;
    // Joined in the order in which they were reached, so the order counts: attachment_open must
    // ask for the path first and for the message second.
    for (const auto& c : h.fake->recorded()) calls += (calls.empty() ? "" : "; ") + c;
    EXPECT_EQ(calls, replace_all(row.calls, "$D", d));
    EXPECT_EQ(answer, replace_all(row.answer, "$D", d));
    // Holds after refusals as well as after successes, and also for the rows that send a
    // `request_id`.
    EXPECT_EQ(h.state->requests->size(), 0u);
  }
}

// The missing state is noticed before the arguments: the payload fits none of the three commands,
// yet each answer speaks of the state. The `s` in the message is the same for all three and is not
// the `s` key of settings_set.
TEST(CommandState, CallsBeforeSetUpAreRefusedNamingTheState) {
  for (const char* command : {"messages_page", "settings_set", "attachment_open"}) {
    std::optional<ipc::Reply> reply;
    ipc::Invoke inv{"main", command, ipc::Body{ipc::Value::parse(R"({"s":{}})")}, {},
                    ipc::Resolver([&](ipc::Reply r) { reply = std::move(r); })};
    // Returns true although the command is refused; the refusal itself travels through the
    // resolver. No event loop is run here, so the reply must be there as soon as run_command()
    // returns.
    ASSERT_TRUE(run_command(nullptr, std::move(inv)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(show(*reply), "err " + ipc::json_string(std::string("state not managed for field `s` on command `") +
                                                       command +
                                                       "`. You must call `.manage()` before using this command"));
  }
}

// The table is indexed by the numeric value of ipc::Command, and a slot may be empty. The named
// commands are samples; the total is what notices a handler that was added or lost elsewhere.
TEST(CommandTable, SlotsHoldTheseCommandsOnly) {
  const auto& table = handler_table();
  std::size_t filled = 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i]) ++filled;
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::remote_content_allow)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::attachment_open)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::draft_save)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::compose_stage_bytes)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::search)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::request_cancel)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::update_check_now)]);
  EXPECT_TRUE(table[static_cast<std::size_t>(ipc::Command::update_download)]);
  // Has to be changed together with the table: registering one more command makes this 64.
  EXPECT_EQ(filled, 63u);
}

}  // namespace
}  // namespace morvane::commands::testing
