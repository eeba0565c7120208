// MockState: everything the demo backend holds, and the synchronous operations over it. The
// owner (MockBackend) guards one instance with its state mutex; every member function here
// assumes that lock is held and touches nothing else (no I/O, no events, no waits). Results
// are copies.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "morvane/demo/generator.hpp"
#include "morvane/model/account.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::demo {

template <class T>
using Result = model::Result<T>;

// account_add refuses exactly this password, to show the sign-in failure.
inline constexpr std::string_view kRejectedPassword = "wrong";
inline constexpr std::uint32_t kMaxPage = 1000;
inline constexpr std::int64_t kFirstNextId = 100000000;

// Less, equal or greater by the field's key, then date, then id; direction is the caller's.
std::strong_ordering compare_messages(const model::MessageSummary& a, const model::MessageSummary& b,
                                      model::SortField field);

// The body of a message in one of the seven sample styles (6 and above share the last).
// body and sender are already HTML-escaped.
std::string render_html(std::uint8_t style, std::string_view body, std::string_view sender,
                        bool remote_allowed, std::string_view logo_url);

// What an attachment placeholder is made from.
struct AttachmentInfo {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  // The demo's own copy of a file attached to a draft; empty: a placeholder stands in.
  std::string file;
  // A picture shown in the message's text (kept when it is carried into a reply).
  bool inline_ = false;
};

// The folders a change touched, each once, for the folder_changed events.
struct Touched {
  std::int64_t account_id = 0;
  std::vector<std::int64_t> folders;
};

// One account's search hits, in message-list order.
struct SearchGroup {
  std::int64_t account_id = 0;
  std::vector<model::MessageSummary> hits;
};

// A search with its matching done: what the search task delivers.
struct SearchPlan {
  std::vector<model::SearchBatch> local;    // in delivery order; the last carries done unless server
  std::optional<model::SearchBatch> server;  // present when the query asked for a server search
};

// The state filters a search text may carry, in the words of the store's query language
// (is:unread, is:read, is:flagged or is:starred, has:attachment, each turned round by a leading
// "-"), and the text without them and without double quotes: the substring the search looks for.
struct TextFilters {
  std::string text;  // lower-cased
  std::optional<bool> unread;
  std::optional<bool> flagged;
  std::optional<bool> has_attachments;
};
TextFilters split_text_filters(std::string_view text);

bool matches_query(const model::SearchQuery& q, std::string_view lowered_text,
                   const model::MessageSummary& m);
bool matches_query(const model::SearchQuery& q, const TextFilters& f, const model::MessageSummary& m);
// Sorts and pages each group and cuts it into batches of 50.
SearchPlan plan_search(const model::SearchQuery& q, std::vector<SearchGroup> groups);

// What the message lists work out once from an account's messages: each folder's rows, and the
// lowered text keys of the From and Subject sorts. The rows are worked out again once the
// account's messages_version, size or storage changes (every change of the state calls
// recount_folders; MockBackend::with_state forgets all of it); a text key is kept for as long
// as its row holds the same text.
struct ListIndex {
  struct TextKey {
    bool set = false;
    std::string text;  // what was lowered
    std::string lowered;
  };
  struct Account {
    bool built = false;
    std::uint64_t version = 0;
    const model::MessageSummary* data = nullptr;
    std::size_t size = 0;
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> folders;  // rows, in table order
    std::vector<TextKey> sender_keys, subject_keys;                         // by row
  };
  std::unordered_map<std::int64_t, Account> accounts;  // by account id
};

struct MockState {
  model::Settings settings = model::Settings::defaults();
  std::vector<MockAccount> accounts;
  std::unordered_map<std::string, model::PimDraft> pim_drafts;
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> deleted_occurrences;
  std::unordered_map<std::string, model::ImportPreview> import_previews;
  std::int64_t next_id = kFirstNextId;
  // Bodies an automated run put in place of generated ones, by (account id, message id); such a
  // message counts as one with remote content.
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> html_overrides;
  // The copies of files attached to drafts, by attachment id.
  std::unordered_map<std::int64_t, std::string> draft_files;
  ListIndex list_index;

  // The two sample accounts from seed 41447: work at `scale`, personal at a tenth of it.
  static MockState generate(double scale);

  MockAccount* find_account(std::int64_t id);
  Result<MockAccount*> account_or_error(std::int64_t id);
  // The next id of anything created after start.
  std::int64_t take_id();

  // Lists
  Result<std::vector<model::Folder>> folders_list(std::int64_t account_id);
  Result<model::Page<model::MessageSummary>> messages_page(const model::MessagesPageReq& req);
  model::Page<model::MessageSummary> unified_page(const model::UnifiedPageReq& req);

  // Message view
  Result<model::MessageContent> message_get(std::int64_t account_id, std::int64_t message_id);
  Result<void> remote_content_allow(std::int64_t account_id, const model::RemoteContentAllow& req);
  Result<AttachmentInfo> find_attachment(std::int64_t account_id, std::int64_t message_id,
                                         std::int64_t attachment_id);

  // Message changes
  Result<Touched> set_flags(const model::SetFlagsReq& req);
  Result<Touched> move_to_folder(std::int64_t account_id, const std::vector<std::int64_t>& ids,
                                 std::int64_t target_folder_id);
  Result<Touched> delete_messages(const model::DeleteReq& req);
  Result<Touched> junk_messages(const model::JunkReq& req);

  // Accounts, settings, status
  Result<model::Account> account_add(const model::AccountAdd& req);
  std::vector<model::Account> account_list() const;
  Result<model::Account> account_update(const model::AccountUpdate& req);
  void account_remove(std::int64_t id);
  // The accounts sync_now reports on, in list order.
  std::vector<std::int64_t> sync_targets(std::optional<std::int64_t> account_id) const;
  model::SyncStatus sync_status() const;
  static model::AboutInfo app_about();

  // Search: the hits of each account taken, in account order. The text is looked for in the
  // headers and, as the store's index holds it, in the text of the message's body.
  std::vector<SearchGroup> search_groups(const model::SearchQuery& q) const;
  // The text of a message's body as the store indexes it, lower-cased.
  std::string body_search_text(const MockAccount& a, const model::MessageSummary& m) const;

  // The account's saved drafts as rows of its Drafts folder (listed before its messages, newest
  // save first, by the negative draft id), and the content such a row opens with.
  std::vector<model::MessageSummary> draft_rows(const MockAccount& a, std::int64_t folder_id) const;
  std::optional<model::MessageContent> draft_row_content(const MockAccount& a, std::int64_t row_id) const;

  // Drafts. `now` is now_ms() of the caller.
  Result<model::DraftSaveResult> draft_save(model::Draft draft, std::int64_t now);
  Result<model::Draft> draft_get(std::int64_t account_id, std::int64_t draft_id);
  std::vector<model::Draft> drafts_open() const;
  // An attachment of a stored message (its extras only), for draft_attach.
  Result<AttachmentInfo> stored_attachment(std::int64_t account_id, std::int64_t message_id,
                                           std::int64_t attachment_id);
  // Appends a new attachment to the draft; the id is taken before the look-ups.
  Result<model::DraftAttachment> draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                              const AttachmentInfo& info, bool inline_);
  Result<void> draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id);
  Result<void> draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep);
  Result<void> draft_delete(std::int64_t account_id, std::int64_t draft_id);

  // Sending: moves the saved draft into the outbox; answers the outbox length after it.
  Result<std::uint32_t> outbox_queue(std::int64_t account_id, std::int64_t draft_id);
  // Turns the queued entry into a read message of the Sent folder; answers the Sent folder's
  // id (0 without one).
  Result<std::int64_t> deliver(std::int64_t account_id, std::int64_t draft_id, std::int64_t now);
  std::vector<model::OutboxEntry> outbox_list(std::optional<std::int64_t> account_id) const;
  Result<void> outbox_retry(std::int64_t account_id, std::int64_t draft_id);
  Result<void> outbox_cancel(std::int64_t account_id, std::int64_t draft_id);

  // Calendar
  Result<std::vector<model::Event>> calendar_range(const model::CalendarRangeReq& req) const;
  Result<model::Event> event_create(const model::EventInput& ev);
  Result<model::Event> event_update(const model::EventInput& ev);
  Result<void> event_delete(std::int64_t account_id, std::int64_t id);
  Result<void> occurrence_delete(std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start);
  Result<void> meeting_respond(const model::MeetingRespondReq& req);
  // The one-event iCalendar text of an event.
  Result<std::string> event_text(std::int64_t account_id, std::int64_t id);
  // One calendar holding the events in the order given.
  Result<std::string> events_text(const std::vector<model::ItemRef>& items);

  // Contacts and recipient suggestions
  model::Page<model::Contact> contacts_page(const model::ContactsPageReq& req) const;
  Result<model::Contact> contact_create(model::Contact c);
  Result<model::Contact> contact_update(model::Contact c);
  Result<void> contact_delete(std::int64_t account_id, std::int64_t id);
  // The vCard text of one contact, and of several one after the other.
  Result<std::string> contact_text(std::int64_t account_id, std::int64_t id);
  Result<std::string> contacts_text(const std::vector<model::ItemRef>& items);
  std::vector<model::RecipientSuggestion> recipients_suggest(const model::RecipientsSuggestReq& req) const;

  // Import. A commit that fails keeps its preview, so it can be corrected and committed again.
  Result<model::ImportPreview> import_file(std::string_view path);
  Result<std::uint32_t> import_commit(const model::ImportPreview& preview);

  // PIM drafts, newest first; drafts of one millisecond list the later save first.
  model::PimDraft pim_draft_save(model::PimDraft draft, std::int64_t now);
  std::vector<model::PimDraft> pim_draft_list() const;
  void pim_draft_delete(const std::string& key);
  std::unordered_map<std::string, std::uint64_t> pim_draft_seq;
  std::uint64_t pim_draft_saves = 0;
};

// The five-line vCard 3.0 text of a contact, its values escaped.
std::string contact_vcard(const model::Contact& c);
// Unicode White_Space removed from both ends of UTF-8 text.
std::string_view trim_space(std::string_view text);

// The longest range calendar_range answers (ten years).
inline constexpr std::int64_t kMaxCalendarRange = 3653LL * 86400000;

// Writes the whole file through replace_file, readable by the user alone (0600).
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);

// The system clock in whole milliseconds since 1970 UTC, moved to start at MORVANE_DEMO_NOW when
// that is set; kSampleNow when it reads earlier than 1970.
std::int64_t now_ms();
// What draft_attach reads of a file: its length, last path component and the type its extension
// suggests; Io "{path}: {error}".
Result<AttachmentInfo> file_attachment_info(const std::string& path);

// Placeholder attachment files. The root is a private folder of the user; everything under it
// is made from ids and a name reduced to one safe path component.
std::filesystem::path default_placeholder_root();
// The attachment's name as one file-name component ("/", NUL, "." and ".." cannot escape).
std::string safe_file_name(std::string_view name);
// Creates the placeholder (once) and returns its path; runs without the state lock.
Result<std::string> write_placeholder(const std::filesystem::path& root, std::int64_t account_id,
                                      std::int64_t message_id, const AttachmentInfo& info);
// Copies the file `from` into a new folder of its own under root/{account}/-{draft}, named
// `name` reduced to one safe component, readable by the user alone; returns the copy's path.
// Runs without the state lock.
Result<std::string> keep_draft_file(const std::filesystem::path& root, std::int64_t account_id,
                                    std::int64_t draft_id, const std::filesystem::path& from, std::string_view name);
// Removes such a copy and its folder.
void drop_draft_file(const std::filesystem::path& file);
// Writes a file in place of `target`: `fill` writes the bytes into a new temporary beside it
// (unique name, O_EXCL | O_NOFOLLOW, `mode`), which is flushed and renamed onto the target, and
// the folder flushed; on failure the target is untouched and the temporary gone.
Result<void> replace_file(const std::filesystem::path& target, mode_t mode, const std::function<Result<void>(int fd)>& fill);
// Moves `from` to `to`, also across file systems (copy beside the target, then rename into place).
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The picture every PNG placeholder holds: a 64 x 64 envelope icon.
std::string placeholder_png();

}  // namespace morvane::demo
