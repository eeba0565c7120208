// Drafts, sending and the outbox of the demo backend (MockState side).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "morvane/demo/config.hpp"
#include "morvane/demo/mock_state.hpp"
#include "morvane/model/mime_type.hpp"

namespace morvane::demo {
namespace {

using model::ErrorKind;
using model::fail;

// The pointer refers to the stored draft itself, so draft_attach and draft_detach change it in
// place.
Result<model::Draft*> find_draft(MockAccount& a, std::int64_t draft_id) {
  auto it = a.drafts.find(draft_id);
  if (it == a.drafts.end()) return fail(ErrorKind::Notfound, "draft");
  return &it->second;
}

// Gives end() when nothing matches, which callers must test before use. Adding to or removing from
// the outbox invalidates the iterator.
std::vector<MockOutboxEntry>::iterator find_queued(MockAccount& a, std::int64_t draft_id) {
  return std::find_if(a.outbox.begin(), a.outbox.end(),
                      [&](const MockOutboxEntry& e) { return e.draft.id == draft_id; });
}

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only bytes that begin a character are counted, and the cut falls just before the first one
    // too many. With n = 2, "é🎉a" is cut after 2 + 4 = 6 bytes, never inside a sequence.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::string to_preview(const std::vector<model::Addr>& to) {
  std::string out;
  for (const auto& a : to) {
    if (!out.empty()) out += ", ";
    out += a.name ? *a.name : a.email;
  }
  return out;
}

}  // namespace

// The shift is worked out on the first call and then kept, so later changes to the variable have
// no effect. If that call sees real time 1000 and a chosen instant of 5000, the shift is 4000, and
// real time 1600 reads as 5600.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // MORVANE_DEMO_NOW starts the clock at a chosen instant; it runs on from there.
  static const std::int64_t shift = [ms]() -> std::int64_t {
    auto at = demo_now_from_env();
    return at ? *at - static_cast<std::int64_t>(ms) : 0;
  }();
  ms += shift;
  // A start before 1970 can make the sum negative; the fixed sample time is used then.
  return ms < 0 ? kSampleNow : static_cast<std::int64_t>(ms);
}

Result<AttachmentInfo> file_attachment_info(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once, because building the message may overwrite it.
    int err = errno;
    return fail(ErrorKind::Io, path + ": " + std::strerror(err));
  }
  std::string name = std::filesystem::path(path).filename().string();
  // A path ending in a slash has an empty file name.
  if (name.empty()) name = "attachment";
  std::string mime(model::mime_type_for_extension(name));
  return AttachmentInfo{std::move(name), std::move(mime), static_cast<std::uint64_t>(st.st_size), {}, false};
}

// ---------------------------------------------------------------------------------------------
// Drafts

Result<model::DraftSaveResult> MockState::draft_save(model::Draft draft, std::int64_t now) {
  // A new id is used up even when the account is then missing.
  std::int64_t id = draft.id ? *draft.id : take_id();
  auto ar = account_or_error(draft.account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  // Attachments belong to the stored draft and change through draft_attach and draft_detach, so
  // the list in the incoming draft is ignored. Saving over revision 3 keeps its attachments and
  // makes revision 4; an id not stored here starts at revision 1 with none.
  if (auto old = a.drafts.find(id); old != a.drafts.end()) {
    draft.attachments = old->second.attachments;
    draft.revision = old->second.revision + 1;
  } else {
    draft.attachments.clear();
    draft.revision = 1;
  }
  draft.id = id;
  draft.saved_at = now;
  // The result must be filled before the draft is moved into the map.
  model::DraftSaveResult out{id, draft.revision, draft.saved_at, std::nullopt};
  a.drafts.insert_or_assign(id, std::move(draft));
  return out;
}

Result<model::Draft> MockState::draft_get(std::int64_t account_id, std::int64_t draft_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto d = find_draft(**ar, draft_id);
  if (!d) return fail(d.error());
  return **d;
}

// Returns copies from all accounts, so changing them leaves the stored drafts alone.
std::vector<model::Draft> MockState::drafts_open() const {
  std::vector<model::Draft> out;
  for (const auto& a : accounts)
    for (const auto& [id, d] : a.drafts)
      if (d.ui.open) out.push_back(d);
  return out;
}

Result<AttachmentInfo> MockState::stored_attachment(std::int64_t account_id, std::int64_t message_id,
                                                    std::int64_t attachment_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto ex = (*ar)->extras.find(message_id);
  if (ex != (*ar)->extras.end())
    for (const auto& att : ex->second.attachments)
      if (att.id == attachment_id) return AttachmentInfo{att.name, att.mime, att.size, {}, att.inline_};
  // An unknown message and an unknown attachment end in the same error.
  return fail(ErrorKind::Notfound, "attachment");
}

Result<model::DraftAttachment> MockState::draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                       const AttachmentInfo& info, bool inline_) {
  // Taken before the lookups, so the id is spent even when the account or the draft is missing.
  std::int64_t id = take_id();
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto d = find_draft(**ar, draft_id);
  if (!d) return fail(d.error());
  model::DraftAttachment att{id, info.name, info.mime, info.size, inline_, std::nullopt};
  // Gives an inline part a name that the HTML body can refer to; id 42 becomes "att42@morvane".
  if (inline_) att.content_id = "att" + std::to_string(id) + "@morvane";
  (*d)->attachments.push_back(att);
  // File locations are kept apart from the draft, keyed by attachment id.
  if (!info.file.empty()) draft_files.emplace(id, info.file);
  return att;
}

Result<void> MockState::draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto d = find_draft(**ar, draft_id);
  if (!d) return fail(d.error());
  // An attachment that is already gone is no error; a missing draft is.
  std::erase_if((*d)->attachments, [&](const model::DraftAttachment& a) { return a.id == attachment_id; });
  return {};
}

// Closing without `keep` discards the draft. With it, only the open mark is cleared, so
// drafts_open stops listing it. A draft that no longer exists is accepted either way.
Result<void> MockState::draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  if (!keep) {
    a.drafts.erase(draft_id);
  } else if (auto it = a.drafts.find(draft_id); it != a.drafts.end()) {
    it->second.ui.open = false;
  }
  return {};
}

Result<void> MockState::draft_delete(std::int64_t account_id, std::int64_t draft_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  (*ar)->drafts.erase(draft_id);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Sending and outbox

Result<std::uint32_t> MockState::outbox_queue(std::int64_t account_id, std::int64_t draft_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  auto it = a.drafts.find(draft_id);
  if (it == a.drafts.end()) return fail(ErrorKind::Notfound, "draft");
  // The draft is moved out before its map entry is erased, which would destroy it. From here on it
  // is in the outbox alone, and draft_get no longer finds it.
  model::Draft d = std::move(it->second);
  a.drafts.erase(it);
  // Cleared so that a draft brought back by outbox_cancel does not return as an open one.
  d.ui.open = false;
  a.outbox.push_back({std::move(d), 0, model::OutboxState::Queued});
  return static_cast<std::uint32_t>(a.outbox.size());
}

// Presents drafts as message rows for a folder listing. They are built anew on each call and are
// not stored among the account's messages.
std::vector<model::MessageSummary> MockState::draft_rows(const MockAccount& a, std::int64_t folder_id) const {
  std::vector<model::MessageSummary> rows;
  for (const auto& [id, d] : a.drafts) {
    model::MessageSummary m;
    // The negated id marks the row as a draft and lets draft_row_content find its way back: draft
    // 7 is row -7.
    m.id = -id;
    m.account_id = a.account.id;
    m.folder_id = folder_id;
    m.from = own_address(a.account);
    // All three recipient lists go into the preview, blind copies included, unlike the preview
    // deliver makes.
    std::vector<model::Addr> all = d.to;
    all.insert(all.end(), d.cc.begin(), d.cc.end());
    all.insert(all.end(), d.bcc.begin(), d.bcc.end());
    m.to_preview = to_preview(all);
    m.subject = d.subject;
    m.preview = d.text ? first_chars(*d.text, 255) : std::string();
    m.date = d.saved_at;
    m.read = true;
    m.has_attachments = !d.attachments.empty();
    m.importance = d.importance;
    m.size = d.html ? d.html->size() : d.text ? d.text->size() : 0;
    m.key = "draft:" + std::to_string(id);
    rows.push_back(std::move(m));
  }
  // Newest first. Equal dates are settled by the row id, and since ids are negated, the higher
  // draft id comes first: -8 before -7.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return x.date != y.date ? x.date > y.date : x.id < y.id;
  });
  return rows;
}

// Gives no value when the row id does not lead to a stored draft.
std::optional<model::MessageContent> MockState::draft_row_content(const MockAccount& a, std::int64_t row_id) const {
  auto it = a.drafts.find(-row_id);
  if (it == a.drafts.end()) return std::nullopt;
  std::int64_t folder_id = 0;
  for (const auto& f : a.folders)
    if (f.kind == model::FolderKind::Drafts) {
      folder_id = f.id;
      break;
    }
  model::MessageContent c;
  // The summary is taken from draft_rows, so an opened draft shows the same values as its row in
  // the list.
  for (auto& row : draft_rows(a, folder_id))
    if (row.id == row_id) c.summary = std::move(row);
  c.to = it->second.to;
  c.cc = it->second.cc;
  c.bcc = it->second.bcc;
  c.html = it->second.html;
  // Text is passed on only when there is no HTML body, so the content has one form at most.
  c.text = it->second.html ? std::nullopt : it->second.text;
  return c;
}

// Stands in for sending: takes the draft out of the outbox, marks the message it answers, and
// files a new message in the Sent folder. Returns that folder's id, not the message's, or 0 if the
// account has no Sent folder.
Result<std::int64_t> MockState::deliver(std::int64_t account_id, std::int64_t draft_id, std::int64_t now) {
  std::int64_t id = take_id();
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  auto entry = find_queued(a, draft_id);
  if (entry == a.outbox.end()) return fail(ErrorKind::Notfound, "outbox item");
  // The draft must be moved out first, since erasing the entry destroys it and invalidates
  // `entry`.
  model::Draft d = std::move(entry->draft);
  a.outbox.erase(entry);

  std::int64_t sent_folder = 0;
  for (const auto& f : a.folders)
    if (f.kind == model::FolderKind::Sent) {
      sent_folder = f.id;
      break;
    }
  // Only replies and forwards mark their source. The source is looked for in the same account, and
  // if it is gone, delivery simply goes on.
  if (d.source_message_id && d.mode != model::ComposeMode::New) {
    for (auto& m : a.messages)
      if (m.id == *d.source_message_id) {
        m.last_verb = d.mode == model::ComposeMode::Reply      ? model::LastVerb::ReplyToSender
                      : d.mode == model::ComposeMode::ReplyAll ? model::LastVerb::ReplyToAll
                                                               : model::LastVerb::Forward;
        break;
      }
  }
  model::MessageSummary m;
  m.id = id;
  m.account_id = d.account_id;
  m.folder_id = sent_folder;
  m.from = own_address(a.account);
  m.to_preview = to_preview(d.to);
  m.subject = d.subject;
  m.preview = d.text ? first_chars(*d.text, 255) : std::string();
  m.date = now;
  m.read = true;
  m.has_attachments = !d.attachments.empty();
  m.importance = d.importance;
  // A flat 1000 bytes stands for headers and body; attachments of 500 and 200 bytes make the size
  // 1700.
  m.size = 1000;
  for (const auto& att : d.attachments) m.size += att.size;
  m.key = std::to_string(id);
  a.messages.push_back(std::move(m));
  // The sent message carries what was attached (the files stay where the draft had them).
  std::vector<model::MessageAttachment> attachments;
  for (auto& att : d.attachments)
    attachments.push_back({att.id, std::move(att.name), std::move(att.mime), att.size, att.inline_, std::move(att.content_id)});
  // The recipient lists are moved away here, so the preview above had to be built from them
  // earlier.
  a.extras.insert_or_assign(id, MockMessageExtras{std::move(d.to), std::move(d.cc), std::move(attachments), 1});
  // Must follow the insertion, or the Sent folder's counts would miss the new message.
  recount_folders(a);
  return sent_folder;
}

// Without an account id, the entries of all accounts are listed.
std::vector<model::OutboxEntry> MockState::outbox_list(std::optional<std::int64_t> account_id) const {
  std::vector<model::OutboxEntry> out;
  for (const auto& a : accounts) {
    if (account_id && a.account.id != *account_id) continue;
    for (const auto& e : a.outbox)
      out.push_back({a.account.id, e.draft.id.value_or(0), e.draft.subject, e.state, e.attempts, std::nullopt,
                     std::nullopt, std::nullopt});
  }
  return out;
}

Result<void> MockState::outbox_retry(std::int64_t account_id, std::int64_t draft_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto entry = find_queued(**ar, draft_id);
  if (entry == (*ar)->outbox.end()) return fail(ErrorKind::Notfound, "outbox item");
  // Only the state goes back to queued; the attempt count is left as it was.
  entry->state = model::OutboxState::Queued;
  return {};
}

Result<void> MockState::outbox_cancel(std::int64_t account_id, std::int64_t draft_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  auto entry = find_queued(a, draft_id);
  if (entry == a.outbox.end()) return fail(ErrorKind::Notfound, "outbox item");
  model::Draft d = std::move(entry->draft);
  a.outbox.erase(entry);
  // Any draft saved under the same id in the meantime is replaced by the one from the outbox.
  a.drafts.insert_or_assign(draft_id, std::move(d));
  return {};
}

}  // namespace morvane::demo
