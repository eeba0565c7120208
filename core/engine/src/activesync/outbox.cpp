#include "activesync/outbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "morvane/eas/email.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/eas/sendmail.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/model/outgoing_html.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/calendar_mail.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/outgoing_mime.hpp"
#include "activesync/sync_apply.hpp"
#include "imap_channel/imap_fetch.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "lanes/wait.hpp"
#include "mail/lane_jobs.hpp"

namespace morvane::engine {

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

constexpr std::uint8_t kComposePage = 21;
constexpr std::uint8_t kClientId = 0x11;
constexpr std::uint8_t kSaveInSent = 0x08;
constexpr std::uint8_t kReplaceMime = 0x09;
constexpr std::uint8_t kSource = 0x0B;
constexpr std::uint8_t kFolderId = 0x0C;
constexpr std::uint8_t kItemId = 0x0D;
constexpr std::uint8_t kStatus = 0x12;
constexpr std::int64_t kStoreRetryMs = 30000;
constexpr std::int64_t kIdleWaitMs = 600000;
// The copy in Sent of an interrupted send is looked for among messages dated from an hour before
// it was queued (the server's clock may differ), those nearest the attempt first, a page at a time.
constexpr std::int64_t kCopyWindowMs = 3600000;
constexpr std::uint32_t kCopyCandidatePage = 50;
constexpr std::string_view kInterruptedNote = "interrupted: waiting to look in Sent";

template <class F>
auto blocking(Engine& engine, F f) {
  return runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
}

std::uint8_t command_token(const ComposeCommand& c) {
  switch (c.index()) {
    case 1: return 0x07;
    case 2: return 0x06;
    default: return 0x05;
  }
}

eas::Element command_element(const ComposeCommand& command, const std::string& client_id, bool save_in_sent) {
  eas::Element root = eas::Element(kComposePage, command_token(command)).with_text(kComposePage, kClientId, client_id);
  if (save_in_sent) root.push(eas::Element(kComposePage, kSaveInSent));
  const auto source = [&](const std::string& folder, const std::string& item) {
    root.push(eas::Element(kComposePage, kSource)
                  .with_text(kComposePage, kFolderId, folder)
                  .with_text(kComposePage, kItemId, item));
  };
  if (const auto* r = std::get_if<SmartReplyCommand>(&command)) source(r->folder_id, r->item_id);
  if (const auto* f = std::get_if<SmartForwardCommand>(&command)) {
    source(f->folder_id, f->item_id);
    if (f->replace_mime) root.push(eas::Element(kComposePage, kReplaceMime));
  }
  return root;
}

model::AppError too_large() {
  return model::AppError::invalid("message larger than 4 GB cannot be sent over EAS");
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The local part of a Message-ID written for a queued draft is its send id; the host is what
// the server URL names, when that is a plain host name.
std::string message_id_for(const std::string& send_id, const std::string& host) {
  const bool plain = !host.empty() && host.front() != '.' && host.back() != '.' &&
                     host.find("..") == std::string::npos &&
                     std::all_of(host.begin(), host.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.';
                     });
  return send_id + "@" + (plain ? host : std::string("localhost"));
}

// The message answered or forwarded by a draft, and the verb a successful send records on it.
std::optional<std::pair<std::int64_t, model::LastVerb>> answered_verb(const model::Draft& d) {
  if (!d.source_message_id || d.mode == model::ComposeMode::New) return std::nullopt;
  switch (d.mode) {
    case model::ComposeMode::Forward: return std::pair{*d.source_message_id, model::LastVerb::Forward};
    case model::ComposeMode::ReplyAll: return std::pair{*d.source_message_id, model::LastVerb::ReplyToAll};
    default: return std::pair{*d.source_message_id, model::LastVerb::ReplyToSender};
  }
}

// About the size of the draft's MIME: its texts and its attachments in base64.
std::uint64_t estimated_mime_length(const model::Draft& d) {
  std::uint64_t n = (d.text ? d.text->size() : 0) + (d.html ? d.html->size() : 0);
  for (const model::DraftAttachment& a : d.attachments) n += a.size / 3 * 4 + a.size / 57 * 2;
  return n;
}

// A refusal of one fetched item (an ItemOperations status, say for a message deleted since):
// that item is passed over. Any other failure ends the look, which is made again later.
bool item_refused(const model::AppError& e) {
  return e.kind == model::ErrorKind::Server && e.message.find("failed with status") != std::string::npos;
}

}  // namespace

std::string_view command_name(const ComposeCommand& command) {
  switch (command.index()) {
    case 1: return "SmartReply";
    case 2: return "SmartForward";
    default: return "SendMail";
  }
}

std::chrono::milliseconds send_timeout(std::uint64_t file_length, std::chrono::milliseconds base) {
  constexpr std::uint64_t kStep = 50ull << 20;
  return base + std::chrono::milliseconds(60000 * static_cast<std::int64_t>(file_length / kStep));
}

std::string host_from_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "localhost";
  std::string_view rest = url.substr(scheme + 3);
  if (const std::size_t again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  const std::size_t cut = rest.find_first_of(":/");
  return std::string(rest.substr(0, cut));
}

awaitable<SendResult<void>> send_mime_file(std::shared_ptr<eas::EasClient> client, ComposeCommand command,
                                           std::string client_id, bool save_in_sent, std::filesystem::path path,
                                           std::chrono::milliseconds timeout_base) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) co_return std::unexpected(eas::from_eas(eas::EasError::io(ec)));
  if (length >= kMaxEasMime) co_return std::unexpected(too_large());
  const eas::Element element = command_element(command, client_id, save_in_sent);
  auto body = eas::mime_upload_body(element, path);
  if (!body) co_return std::unexpected(eas::from_eas(body.error()));
  eas::RequestOptions options;
  options.body_length = (*body)->length();
  options.timeout = send_timeout(length, timeout_base);
  const std::string name(command_name(command));
  auto posting = client->post_stream(name, *body, options);
  auto answer = co_await std::move(posting);
  if (!answer) {
    co_return std::unexpected(SendFailure(eas::from_eas(answer.error()), eas::may_have_been_taken(answer.error())));
  }
  if (answer->body_empty()) co_return SendResult<void>{};
  // From here the server has answered 200: an answer that cannot be read leaves open whether
  // it took the mail.
  auto bytes = answer->body_bytes();
  if (!bytes) {
    co_return std::unexpected(
        SendFailure(eas::from_eas(eas::EasError(eas::EasError::Io{std::move(bytes.error())})), true));
  }
  auto doc = eas::wbxml::decode(bytes->bytes);
  if (!doc) {
    co_return std::unexpected(SendFailure(eas::from_eas(eas::EasError(eas::EasError::Wbxml{doc.error()})), true));
  }
  const std::optional<std::uint32_t> status = doc->child_u32(kComposePage, kStatus);
  if (!status || *status == 1) co_return SendResult<void>{};
  if (*status == 142 || *status == 143 || *status == 144) {
    co_return std::unexpected(eas::from_eas(eas::EasError(eas::EasError::ProvisionRequired{})));
  }
  co_return std::unexpected(eas::from_eas(eas::EasError::status(name, *status)));
}

model::Result<std::filesystem::path> ensure_spool_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(model::AppError::from_io(ec));
  const std::filesystem::path spool = data_dir / "spool";
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(model::AppError::from_errno(errno));
  struct stat st {};
  // A spool that is a link or not a folder is not used: the mail would go where it points.
  if (::lstat(spool.c_str(), &st) != 0) return std::unexpected(model::AppError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return model::fail(model::ErrorKind::Io, "the spool is not a folder");
  return spool;
}

awaitable<SendResult<SendReceipt>> send_outbox_item(std::shared_ptr<Engine> engine,
                                                    std::shared_ptr<AccountRuntime> rt, std::int64_t draft_id) {
  store::Store& st = *rt->store;
  auto draft = co_await blocking(*engine, [&] { return store::get_draft(st, draft_id); });
  if (!draft) co_return std::unexpected(draft.error());
  auto accounts = co_await blocking(*engine, [&] { return engine->stores().app_db().list_accounts(); });
  if (!accounts) co_return std::unexpected(accounts.error());
  const auto account = std::find_if(accounts->begin(), accounts->end(),
                                    [&](const store::AccountRow& a) { return a.account.id == rt->account_id; });
  if (account == accounts->end()) co_return model::fail(model::ErrorKind::Notfound, "account");
  const model::Addr sender = model::Addr::make(account->account.display_name, account->account.email);

  // The message answered or forwarded is named to the server by its folder's and its own server
  // ids. One deleted or moved away since (its row gone) leaves the mail to go as a new one, the
  // quote kept in it.
  ComposeCommand command = SendMailCommand{};
  std::optional<std::pair<std::int64_t, model::LastVerb>> verb;
  bool original_gone = false;
  if (const auto answered = answered_verb(*draft)) {
    const std::int64_t source = answered->first;
    auto detail = co_await blocking(*engine, [&] { return store::message_detail(st, source); });
    if (!detail && detail.error().kind != model::ErrorKind::Notfound) co_return std::unexpected(detail.error());
    model::Result<store::FolderRow> folder = model::fail(model::ErrorKind::Notfound, "folder");
    if (detail) folder = co_await blocking(*engine, [&] { return store::get_folder(st, detail->summary.folder_id); });
    if (!folder && folder.error().kind != model::ErrorKind::Notfound) co_return std::unexpected(folder.error());
    original_gone = !folder;
    if (folder) {
      if (!folder->server_id) co_return model::fail(model::ErrorKind::Invalid, "source message is in a local folder");
      if (!detail->server_id) co_return model::fail(model::ErrorKind::Invalid, "source message has no server id");
      if (answered->second == model::LastVerb::Forward) {
        command = SmartForwardCommand{*folder->server_id, *detail->server_id, true};
      } else {
        command = SmartReplyCommand{*folder->server_id, *detail->server_id};
      }
      verb = answered;
    }
  }
  const bool answers = verb.has_value();
  // A forward's draft holds the source's attachments (the user may have removed some) and its
  // quote, so it goes whole with ReplaceMime; a reply leaves the quoted message to the server.
  const bool cut_quote = answers && draft->mode != model::ComposeMode::Forward;
  std::optional<std::string> html;
  std::optional<std::string> whole_html;  // for a reply the server turns down for want of its original
  std::vector<std::int64_t> referenced;
  if (draft->html) {
    html = model::outgoing_html(*draft->html, rt->account_id, draft_id, draft->attachments, cut_quote);
    if (cut_quote) whole_html = model::outgoing_html(*draft->html, rt->account_id, draft_id, draft->attachments, false);
    referenced = model::referenced_inline_attachments(*draft->html, rt->account_id, draft_id, draft->attachments);
  }
  std::vector<ComposeAttachment> attachments;
  for (const model::DraftAttachment& a : draft->attachments) {
    if (a.inline_ && std::find(referenced.begin(), referenced.end(), a.id) == referenced.end()) continue;
    auto blob = co_await blocking(*engine, [&] { return store::draft_attachment_blob(st, draft_id, a.id); });
    if (!blob) co_return std::unexpected(blob.error());
    attachments.push_back(
        ComposeAttachment{*blob, a.name, a.mime, a.inline_ ? a.content_id : std::optional<std::string>()});
  }

  OutgoingMessage message;
  message.from = sender;
  message.to = draft->to;
  message.cc = draft->cc;
  message.bcc = draft->bcc;
  message.subject = draft->subject;
  message.text = draft->text;
  message.html = std::move(html);
  message.read_receipt = draft->read_receipt;
  message.importance = draft->importance;
  message.attachments = std::move(attachments);
  // A meeting's invitation, update or cancellation carries its iCalendar part.
  auto part = co_await blocking(*engine, [&] { return store::draft_calendar_part(st, draft_id); });
  if (!part) co_return std::unexpected(part.error());
  if (*part) {
    message.calendar = CalendarPart{std::move((*part)->method), std::move((*part)->ics)};
    // The writer leaves out an id that is no msg-id.
    if ((*part)->in_reply_to) {
      message.in_reply_to = *(*part)->in_reply_to;
      message.references.push_back(*(*part)->in_reply_to);
    }
  }

  // One Message-ID and ClientId for the queued mail whatever the attempt: a copy the server
  // filed in Sent tells an interrupted send that went out from one that did not.
  auto key = co_await blocking(*engine, [&] { return store::outbox_send_key(st, draft_id); });
  if (!key) co_return std::unexpected(key.error());
  if (!*key) co_return model::fail(model::ErrorKind::Notfound, "outbox entry");
  const std::string host = host_from_url(rt->eas->config().url);
  message.message_id = message_id_for((*key)->send_id, host);
  const auto as_new = [&, id = *message.message_id](std::string_view why) {
    runtime::trace(runtime::TraceLevel::Info, "engine::outbox", fmt::format("{}: sent as a new message", why),
                   {{"account", std::to_string(rt->account_id)},
                    {"draft", std::to_string(draft_id)},
                    {"message_id", id},
                    {"kind", draft->mode == model::ComposeMode::Forward ? "forward" : "reply"}});
  };
  if (original_gone) as_new("the original is gone");
  // What goes instead when the server no longer has the original.
  std::optional<OutgoingMessage> instead;
  if (answers) {
    instead = message;
    if (whole_html) instead->html = whole_html;
  }

  auto spool = ensure_spool_dir(engine->config().data_dir);
  if (!spool) co_return std::unexpected(spool.error());
  const std::filesystem::path file =
      *spool / fmt::format("a{}-d{}-r{}.eml", rt->account_id, draft_id, draft->revision);
  const std::string client_id = (*key)->send_id;

  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return std::unexpected(model::AppError::cancelled());
  // Removed however the send ends, an abandoned one (the account stopping) included.
  struct SpoolFile {
    std::filesystem::path path;
    ~SpoolFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } const spool_file{file};

  SendResult<void> outcome;
  for (;;) {
    outcome = {};
    try {
      model::Result<void> written =
          co_await blocking(*engine, [&] { return write_mime_file(std::move(message), file, host); });
      if (!written) outcome = std::unexpected(SendFailure(std::move(written.error())));
    } catch (const std::exception& e) {
      outcome = std::unexpected(
          SendFailure(model::AppError::make(model::ErrorKind::Invalid, fmt::format("MIME writer: {}", e.what()))));
    }
    if (outcome && rt->stop.is_cancelled()) outcome = std::unexpected(SendFailure(model::AppError::cancelled()));
    if (outcome) {
      // A restart lets the upload end by itself (bounded by its time-out): cut short, the server
      // may still file what it got whole after the new task has looked in Sent. Removing the
      // account or quitting cuts it; whether the server had all of it by then is told by Sent.
      auto upload = send_mime_file(rt->eas, command, client_id, true, file, engine->config().send_timeout_base);
      auto raced = co_await (rt->abandon.cancelled() || std::move(upload));
      if (raced.index() == 0) {
        outcome = std::unexpected(SendFailure(model::AppError::cancelled(), true));
      } else {
        outcome = std::move(std::get<1>(raced));
      }
    }
    // The server's "item not found" is a refusal: it took nothing, and the mail goes again as a
    // new one at once.
    if (outcome || !instead ||
        outcome.error().message != eas::from_eas(eas::EasError::status(command_name(command), 150)).message) {
      break;
    }
    as_new("the server no longer has the original");
    message = std::move(*instead);
    instead.reset();
    command = SendMailCommand{};
    verb.reset();
  }
  permit->release();
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return SendReceipt{verb};
}

std::optional<std::string> mime_message_id(std::string_view mime) {
  std::size_t pos = 0;
  while (pos < mime.size()) {
    std::size_t end = mime.find('\n', pos);
    if (end == std::string_view::npos) end = mime.size();
    std::string_view line = mime.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // the end of the header block
    pos = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!iequals(name, "Message-ID")) continue;
    std::string value(line.substr(colon + 1));
    // Folded continuation lines belong to the value.
    while (pos < mime.size() && (mime[pos] == ' ' || mime[pos] == '\t')) {
      std::size_t next = mime.find('\n', pos);
      if (next == std::string_view::npos) next = mime.size();
      std::string_view more = mime.substr(pos, next - pos);
      if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
      value += more;
      pos = next + 1;
    }
    const std::size_t open = value.find('<');
    const std::size_t close = value.find('>', open == std::string::npos ? 0 : open);
    std::string id;
    if (open != std::string::npos && close != std::string::npos) {
      id = value.substr(open + 1, close - open - 1);
    } else {
      id = value;
    }
    std::erase_if(id, [](char c) { return c == ' ' || c == '\t'; });
    if (id.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

awaitable<model::Result<bool>> find_sent_copy(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                              store::OutboxSendKey key) {
  store::Store& st = *rt->store;
  auto sent = co_await blocking(*engine, [&] { return store::folder_id_by_kind(st, model::FolderKind::Sent); });
  if (!sent) co_return std::unexpected(sent.error());
  // No Sent folder to look in: the mail is sent again rather than stranded.
  if (!*sent) co_return false;
  const std::int64_t folder_id = **sent;
  auto folder = co_await blocking(*engine, [&] { return store::get_folder(st, folder_id); });
  if (!folder) co_return std::unexpected(folder.error());
  if (!folder->server_id) co_return false;
  const auto carried = [&] { return folder_uses_imap(*rt, folder_id); };
  bool imap = co_await blocking(*engine, carried);
  if (!imap) {
    auto synced = co_await sync_folder(engine, rt, folder_id);
    if (!synced) co_return std::unexpected(synced.error());
    if (rt->stop.is_cancelled()) co_return model::fail(model::AppError::cancelled());
    imap = co_await blocking(*engine, carried);  // handed to the channel by this sync
  }
  if (imap) {
    // Asked of the server: the local copy of the folder may be behind, or never synced.
    if (key.send_id.empty() || key.send_id.find_first_not_of("0123456789abcdef") != std::string::npos) {
      co_return model::fail(model::ErrorKind::Invalid, "the outbox entry's send id is damaged");
    }
    auto session = co_await open_folder_session(*rt->imap, st, folder_id);
    if (!session) co_return std::unexpected(session.error());
    const std::string search = fmt::format("HEADER Message-ID \"{}@\"", key.send_id);
    auto found = co_await session->client().uid_search(search);
    if (!session->discard_on_error(found)) co_return std::unexpected(found.error());
    if (!found->empty()) co_return true;
    // A session that has kept Sent selected is not shown mail the server filed since until it
    // announces it; a NOOP lets it, and the search is made once more.
    auto noop = co_await session->client().command("NOOP");
    if (!session->discard_on_error(noop)) co_return std::unexpected(noop.error());
    found = co_await session->client().uid_search(search);
    if (!session->discard_on_error(found)) co_return std::unexpected(found.error());
    co_return !found->empty();
  }
  auto has = co_await blocking(*engine, [&] { return store::folder_has_message_id_local(st, folder_id, key.send_id); });
  if (!has) co_return std::unexpected(has.error());
  if (*has) co_return true;

  // ActiveSync gives no Message-ID with a mail item: the copies without one are read from their
  // MIME source, and what is read is kept for later checks. The copy is dated about when the
  // attempt began, so those nearest it come first, however many were filed since.
  const std::int64_t near = key.sending_since.value_or(key.queued_at);
  std::set<std::int64_t> passed;  // read, but without a Message-ID to keep
  for (;;) {
    auto candidates = co_await blocking(*engine, [&] {
      return store::messages_without_message_id(st, folder_id, key.queued_at - kCopyWindowMs, near,
                                                kCopyCandidatePage + static_cast<std::uint32_t>(passed.size()));
    });
    if (!candidates) co_return std::unexpected(candidates.error());
    bool read_any = false;
    for (const store::UnidentifiedMessage& c : *candidates) {
      if (passed.contains(c.id)) continue;
      if (rt->stop.is_cancelled()) co_return model::fail(model::AppError::cancelled());
      read_any = true;
      passed.insert(c.id);
      auto fetching = fetch_body_eas(rt, FetchItem{*folder->server_id, c.server_id}, 4);
      auto props = co_await std::move(fetching);
      if (!props) {
        if (!item_refused(props.error())) co_return std::unexpected(props.error());
        continue;
      }
      const eas::EmailItem item = eas::email_from_eas(*props);
      if (!item.body || item.body->body_type != 4) continue;
      std::optional<std::string> id = mime_message_id(item.body->data);
      if (!id) continue;
      const std::string_view local = std::string_view(*id).substr(0, id->find('@'));
      const bool match = local == key.send_id && id->find('@') != std::string::npos;
      const std::int64_t message = c.id;
      (void)co_await blocking(*engine, [&] { return store::write_message_id_hdr(st, message, *id); });
      if (match) co_return true;
    }
    if (!read_any) co_return false;
  }
}

void remove_stale_spool_files(const std::filesystem::path& data_dir, std::int64_t account_id) {
  const std::string prefix = fmt::format("a{}-d", account_id);
  const std::string reply_prefix = fmt::format("imip-{}-", account_id);  // meeting replies
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "spool", ec)) {
    const std::string name = e.path().filename().string();
    if ((name.starts_with(prefix) || name.starts_with(reply_prefix)) && name.ends_with(".eml")) {
      std::error_code rm;
      std::filesystem::remove(e.path(), rm);
    }
  }
}

std::int64_t next_retry_at(std::int64_t now, std::uint32_t attempts) {
  return now + (kStoreRetryMs << std::min<std::uint32_t>(attempts, 6));
}

std::int64_t settle_after_cut(std::optional<std::int64_t> sending_since, std::int64_t now,
                              std::chrono::milliseconds timeout) {
  const std::int64_t whole = timeout.count();
  std::int64_t left = whole;
  // A start in the future is a clock moved back since: how long ago it was is not known.
  if (sending_since && *sending_since <= now) left = std::clamp(*sending_since + whole - now, std::int64_t{0}, whole);
  return std::max(kInterruptedSettleMs, left);
}

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_final_send_failure(const model::AppError& e) {
  return e.kind == model::ErrorKind::Notfound || e.kind == model::ErrorKind::Invalid ||
         (e.kind == model::ErrorKind::Server && e.message.find("status") != std::string::npos);
}

namespace {

// What one pass over the outbox shares between its steps. Every deadline of the pass is on the
// steady clock; the wall clock only stamps the rows.
struct OutboxPassScope {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  const OutboxDeps& deps;
  OutboxMemory& memory;
  std::function<std::int64_t()> steady_ms;
  std::int64_t now = 0;   // the wall clock when the rows were read
  std::int64_t mono = 0;  // the steady clock then
  // The row's lines name its mail by Message-ID and kind: draft ids are reused once a row goes.
  std::vector<std::pair<std::string, std::string>> mail_fields;
  std::optional<std::int64_t> next_due;

  store::Store& st() const { return *rt->store; }
  void say(runtime::TraceLevel level, std::string_view text, std::optional<std::int64_t> draft) const {
    std::vector<std::pair<std::string, std::string>> fields{{"account", std::to_string(rt->account_id)}};
    if (draft) {
      fields.emplace_back("draft", std::to_string(*draft));
      fields.insert(fields.end(), mail_fields.begin(), mail_fields.end());
    }
    // A server's text may quote the recipients: the log never holds an address.
    runtime::trace(level, "engine::outbox", runtime::without_addresses(text), fields);
  }
  std::chrono::milliseconds store_failed(const model::AppError& e) const {
    say(runtime::TraceLevel::Info, e.message, std::nullopt);
    return std::chrono::milliseconds(kStoreRetryMs);
  }
  model::Result<void> remove_sent(std::int64_t id) const {
    if (deps.remove_sent) return deps.remove_sent(id);
    return store::remove_sent_draft(st(), id);
  }
  model::Result<void> changed() const {
    auto again = store::outbox_list(st());
    if (!again) return std::unexpected(again.error());
    engine->emit(backend::OutboxChanged{rt->account_id, static_cast<std::uint32_t>(again->size())});
    return {};
  }
  void due_at(std::int64_t at) { next_due = std::min(next_due.value_or(at), at); }
  // The Message-ID and kind of a queued mail, for its lines.
  std::vector<std::pair<std::string, std::string>> describe(std::int64_t id) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto key = store::outbox_send_key(st(), id); key && *key) {
      out.emplace_back("message_id", rt->eas ? message_id_for((*key)->send_id, host_from_url(rt->eas->config().url))
                                             : (*key)->send_id);
    }
    auto part = store::draft_calendar_part(st(), id);
    auto draft = store::get_draft(st(), id);
    std::string kind = "new";
    if (part && *part) {
      kind = "meeting";
    } else if (draft && (draft->mode == model::ComposeMode::Reply || draft->mode == model::ComposeMode::ReplyAll)) {
      kind = "reply";
    } else if (draft && draft->mode == model::ComposeMode::Forward) {
      kind = "forward";
    }
    out.emplace_back("kind", std::move(kind));
    return out;
  }
};

// What the look at an interrupted entry came to.
enum class Settled { waiting, sent, send_again };

// An attempt that no running send owns (the program or the account stopped mid-send, or the
// server's answer left open whether it took the mail): once the server has had time to finish
// what it got (as long as the attempt could have waited for its answer), the copy it files in
// Sent tells whether the mail went out. A store failure ends the pass.
awaitable<model::Result<Settled>> settle_interrupted(OutboxPassScope& pass, const model::OutboxEntry& row) {
  Engine& engine = *pass.engine;
  store::Store& st = pass.st();
  OutboxMemory& memory = pass.memory;
  const std::int64_t id = row.draft_id;
  const auto [seen, first] = memory.interrupted.try_emplace(id, 0);
  if (first) {
    auto queued = co_await blocking(engine, [&] { return store::get_draft(st, id); });
    const std::chrono::milliseconds timeout =
        send_timeout(queued ? estimated_mime_length(*queued) : 0, engine.config().send_timeout_base);
    seen->second = pass.mono + settle_after_cut(row.sending_since, pass.now, timeout);
  }
  if (first && !row.error) {
    const std::string note(kInterruptedNote);
    pass.say(runtime::TraceLevel::Info, note, id);
    if (auto w = co_await blocking(engine, [&] { return store::note_outbox_sending(st, id, note); }); !w) {
      co_return std::unexpected(w.error());
    }
  }
  if (pass.mono < seen->second) {
    pass.due_at(seen->second);
    co_return Settled::waiting;
  }
  auto key = co_await blocking(engine, [&] { return store::outbox_send_key(st, id); });
  if (!key) co_return std::unexpected(key.error());
  if (!*key) co_return Settled::waiting;
  auto looking = find_sent_copy(pass.engine, pass.rt, **key);
  auto copy = co_await std::move(looking);
  if (!copy) {
    // Offline, or the server would not answer: the entry waits, and says why.
    const std::string note = fmt::format("waiting to look in Sent: {}", copy.error().message);
    if (row.error != note) {
      pass.say(runtime::TraceLevel::Info, note, id);
      if (auto w = co_await blocking(engine, [&] { return store::note_outbox_sending(st, id, note); }); !w) {
        co_return std::unexpected(w.error());
      }
      if (auto c = co_await blocking(engine, [&] { return pass.changed(); }); !c) co_return std::unexpected(c.error());
    }
    seen->second = pass.steady_ms() + kStoreRetryMs;
    pass.due_at(seen->second);
    co_return Settled::waiting;
  }
  memory.interrupted.erase(id);
  if (!*copy) {
    pass.say(runtime::TraceLevel::Info, "not in Sent: sending again", id);
    co_return Settled::send_again;
  }
  pass.say(runtime::TraceLevel::Info, "found in Sent: the mail was sent", id);
  auto draft = co_await blocking(engine, [&] { return store::get_draft(st, id); });
  const auto verb = draft ? answered_verb(*draft) : std::nullopt;
  auto removed = co_await blocking(engine, [&] { return pass.remove_sent(id); });
  if (!removed) {
    memory.sent_not_removed.insert(id);
    co_return std::unexpected(removed.error());
  }
  if (verb) {
    (void)co_await blocking(engine, [&] { return store::write_set_last_verb(st, verb->first, verb->second); });
  }
  if (auto c = co_await blocking(engine, [&] { return pass.changed(); }); !c) co_return std::unexpected(c.error());
  co_return Settled::sent;
}

}  // namespace

awaitable<std::chrono::milliseconds> outbox_pass(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                                 const OutboxDeps& deps, OutboxMemory& memory) {
  store::Store& st = *rt->store;
  const std::shared_ptr<OutboxOwner> owner = engine->outbox_owner(rt->account_id);
  OutboxPassScope pass{engine, rt, deps, memory,
                       deps.steady_ms ? deps.steady_ms : std::function<std::int64_t()>(steady_now_ms),
                       0, 0, {}, std::nullopt};

  // Mail the server has taken whose row could not be removed: remove it now, never resend it.
  for (auto it = memory.sent_not_removed.begin(); it != memory.sent_not_removed.end();) {
    const std::int64_t id = *it;
    auto r = co_await blocking(*engine, [&] { return pass.remove_sent(id); });
    if (!r) co_return pass.store_failed(r.error());
    it = memory.sent_not_removed.erase(it);
    if (auto c = co_await blocking(*engine, [&] { return pass.changed(); }); !c) co_return pass.store_failed(c.error());
  }

  auto rows = co_await blocking(*engine, [&] { return store::outbox_list(st); });
  if (!rows) co_return pass.store_failed(rows.error());
  rt->update_status([&](model::AccountSyncStatus& s) { s.outbox_pending = static_cast<std::uint32_t>(rows->size()); });
  const std::int64_t now = pass.now = deps.now_ms();
  const std::int64_t mono = pass.mono = pass.steady_ms();
  // An entry retried or cancelled by hand since is no longer waiting.
  const auto left_state = [&](model::OutboxState state) {
    return [&, state](const auto& waiting) {
      return std::none_of(rows->begin(), rows->end(), [&](const model::OutboxEntry& r) {
        return r.draft_id == waiting.first && r.state == state;
      });
    };
  };
  std::erase_if(memory.interrupted, left_state(model::OutboxState::Sending));
  std::erase_if(memory.retry_due, left_state(model::OutboxState::Retrying));
  for (const model::OutboxEntry& row : *rows) {
    if (rt->stop.is_cancelled()) co_return std::chrono::milliseconds(kStoreRetryMs);
    const std::int64_t id = row.draft_id;
    pass.mail_fields = co_await blocking(*engine, [&] { return pass.describe(id); });
    if (row.state == model::OutboxState::Retrying) {
      // A retry this task did not schedule waits what its stamp says is left, never more than
      // its whole delay (the wall clock may have been moved back since).
      const auto [due, first] = memory.retry_due.try_emplace(id, 0);
      if (first) {
        const std::int64_t whole = kStoreRetryMs << std::min<std::uint32_t>(row.attempts, 6);
        due->second = mono + std::clamp(row.next_attempt.value_or(0) - now, std::int64_t{0}, whole);
      }
      if (mono < due->second) {
        pass.due_at(due->second);
        continue;
      }
      memory.retry_due.erase(due);
    } else if (row.state == model::OutboxState::Sending) {
      auto settling = settle_interrupted(pass, row);
      auto settled = co_await std::move(settling);
      if (!settled) co_return pass.store_failed(settled.error());
      if (*settled != Settled::send_again) continue;
    } else if (row.state != model::OutboxState::Queued) {
      continue;
    }
    auto claimed = co_await blocking(*engine, [&] {
      return store::update_outbox_state(st, id, model::OutboxState::Sending, std::nullopt, std::nullopt);
    });
    if (!claimed) co_return pass.store_failed(claimed.error());
    owner->in_flight = id;
    owner->attempt_began(id);
    pass.say(runtime::TraceLevel::Info, fmt::format("sending (attempt {})", row.attempts + 1), id);
    auto sending = deps.send(engine, rt, id);
    auto sent = co_await std::move(sending);
    owner->in_flight = 0;
    if (sent) {
      pass.say(runtime::TraceLevel::Info, "sent", id);
      auto removed = co_await blocking(*engine, [&] { return pass.remove_sent(id); });
      if (!removed) {
        memory.sent_not_removed.insert(id);
        co_return pass.store_failed(removed.error());
      }
      if (sent->verb) {
        const std::int64_t message = sent->verb->first;
        const model::LastVerb verb = sent->verb->second;
        (void)co_await blocking(*engine, [&] { return store::write_set_last_verb(st, message, verb); });
      }
    } else if (sent.error().unconfirmed) {
      // The server may have taken it: the row stays `sending` and is settled from Sent, after
      // the delay a retry would have waited.
      const std::string note = rt->stop.is_cancelled()
                                   ? std::string(kInterruptedNote)
                                   : fmt::format("waiting for the server to confirm: {}", sent.error().message);
      pass.say(runtime::TraceLevel::Info, note, id);
      const std::int64_t look =
          std::max(next_retry_at(mono, row.attempts), pass.steady_ms() + kInterruptedSettleMs);
      memory.interrupted.insert_or_assign(id, look);
      pass.due_at(look);
      if (auto w = co_await blocking(*engine, [&] { return store::note_outbox_sending(st, id, note); }); !w) {
        co_return pass.store_failed(w.error());
      }
    } else {
      const std::string text = sent.error().message;
      const bool final_failure = is_final_send_failure(sent.error());
      const std::int64_t at = next_retry_at(now, row.attempts);
      if (!final_failure) {
        const std::int64_t due = next_retry_at(mono, row.attempts);
        memory.retry_due.insert_or_assign(id, due);
        pass.due_at(due);
      }
      pass.say(final_failure ? runtime::TraceLevel::Warn : runtime::TraceLevel::Info,
               fmt::format("{}: {}", final_failure ? "not sent, given up" : "not sent, will retry", text), id);
      model::Result<void> w = co_await blocking(*engine, [&] {
        return final_failure ? store::update_outbox_state(st, id, model::OutboxState::Failed, std::nullopt, text)
                             : store::update_outbox_state(st, id, model::OutboxState::Retrying, at, text);
      });
      if (!w) co_return pass.store_failed(w.error());
    }
    if (auto c = co_await blocking(*engine, [&] { return pass.changed(); }); !c) co_return pass.store_failed(c.error());
  }
  if (!pass.next_due) co_return std::chrono::milliseconds(kIdleWaitMs);
  const std::int64_t delay = *pass.next_due - pass.steady_ms();
  co_return std::chrono::milliseconds(delay <= 1000 ? 1000 : delay);
}

awaitable<void> run_outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, OutboxDeps deps) {
  if (!deps.now_ms) deps.now_ms = [] { return engine::now_ms(); };
  if (!deps.send) deps.send = send_outbox_item;
  // A task of an earlier start of this account may still be waiting for a server's answer: this
  // one begins once that one has ended, so that no mail is sent by both.
  const std::shared_ptr<OutboxOwner> owner = engine->outbox_owner(rt->account_id);
  auto owning = co_await (rt->stop.cancelled() || owner->lock.lock());
  if (owning.index() == 0 || !std::get<1>(owning)) co_return;
  const runtime::AsyncMutexGuard held = std::move(*std::get<1>(owning));
  remove_stale_spool_files(engine->config().data_dir, rt->account_id);
  OutboxMemory memory;
  for (;;) {
    if (rt->stop.is_cancelled()) co_return;
    auto pass = outbox_pass(engine, rt, deps, memory);
    const std::chrono::milliseconds delay = co_await std::move(pass);
    auto wait = wait_stop_timer_or_wake(rt->stop, std::chrono::steady_clock::now() + delay, rt->outbox_wake);
    const WaitOutcome waited = co_await std::move(wait);
    if (waited == WaitOutcome::Stop) co_return;
  }
}

std::shared_ptr<OutboxOwner> Engine::outbox_owner(std::int64_t account_id) {
  std::lock_guard lock(outbox_owners_mu_);
  auto& owner = outbox_owners_[account_id];
  if (!owner) owner = std::make_shared<OutboxOwner>();
  return owner;
}

boost::asio::awaitable<void> outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  auto task = run_outbox_task(std::move(engine), std::move(rt), OutboxDeps{});
  co_await std::move(task);
}

}  // namespace morvane::engine
