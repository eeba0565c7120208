/*
 * Sends one account's queued drafts over ActiveSync and keeps their outbox rows in step.
 * run_outbox_task repeats outbox_pass, which claims each due row as Sending, sends it, then
 * removes the row or records a retry or a final failure, and returns how long to wait.
 * send_outbox_item builds the message from the draft and writes it to a spool file, which
 * send_mime_file uploads. OutboxMemory lives across passes and holds mail that was sent but whose
 * row could not be removed; those rows are dealt with before anything else is sent.
 */
#include "morvane/engine/outbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "morvane/eas/error.hpp"
#include "morvane/eas/sendmail.hpp"
#include "morvane/engine/account_runtime.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/outgoing_mime.hpp"
#include "morvane/engine/trace.hpp"
#include "morvane/engine/wait.hpp"
#include "morvane/model/outgoing_html.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"

namespace morvane::engine {

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr std::uint8_t kComposePage = 21;
constexpr std::uint8_t kClientId = 0x11;
constexpr std::uint8_t kSaveInSent = 0x08;
constexpr std::uint8_t kSource = 0x0B;
constexpr std::uint8_t kFolderId = 0x0C;
constexpr std::uint8_t kItemId = 0x0D;
constexpr std::uint8_t kStatus = 0x12;
// Thirty seconds: the wait after a store failure, and the first step of the backoff in
// next_retry_at.
constexpr std::int64_t kStoreRetryMs = 30000;
// Ten minutes, the wait when no row has a retry time; a wake ends it sooner.
constexpr std::int64_t kIdleWaitMs = 600000;

// Runs f on the blocking pool of the interactive lane. The lambdas given to it capture the
// caller's locals by reference, so the call must be awaited before those locals go.
template <class F>
auto blocking(Engine& engine, F f) {
  return runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
}

// Goes by the position of the alternatives in ComposeCommand, as command_name does; a change to
// their order must be made in both.
std::uint8_t command_token(const ComposeCommand& c) {
  switch (c.index()) {
    case 1: return 0x07;
    case 2: return 0x06;
    default: return 0x05;
  }
}

// Builds the document around the mail. Save-in-sent is an empty element whose presence is the
// flag, and a source is added only for a reply or forward, so a plain send names none.
eas::Element command_element(const ComposeCommand& command, const std::string& client_id, bool save_in_sent) {
  eas::Element root = eas::Element(kComposePage, command_token(command)).with_text(kComposePage, kClientId, client_id);
  if (save_in_sent) root.push(eas::Element(kComposePage, kSaveInSent));
  const auto source = [&](const std::string& folder, const std::string& item) {
    root.push(eas::Element(kComposePage, kSource)
                  .with_text(kComposePage, kFolderId, folder)
                  .with_text(kComposePage, kItemId, item));
  };
  if (const auto* r = std::get_if<SmartReplyCommand>(&command)) source(r->folder_id, r->item_id);
  if (const auto* f = std::get_if<SmartForwardCommand>(&command)) source(f->folder_id, f->item_id);
  return root;
}

model::AppError too_large() {
  return model::AppError::invalid("message larger than 4 GB cannot be sent over EAS");
}

}  // namespace

std::string_view command_name(const ComposeCommand& command) {
  switch (command.index()) {
    case 1: return "SmartReply";
    case 2: return "SmartForward";
    default: return "SendMail";
  }
}

// Two minutes plus one for each full 50 MiB: a file of 49 MiB gets two minutes, one of 120 MiB
// gets four.
std::chrono::milliseconds send_timeout(std::uint64_t file_length) {
  constexpr std::uint64_t kStep = 50ull << 20;
  return std::chrono::milliseconds(120000 + 60000 * static_cast<std::int64_t>(file_length / kStep));
}

std::string host_from_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "localhost";
  std::string_view rest = url.substr(scheme + 3);
  if (const std::size_t again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  const std::size_t cut = rest.find_first_of(":/");
  return std::string(rest.substr(0, cut));
}

// Uploads a finished MIME file and reads the server's verdict. The file is read while the request
// runs, so it must stay in place until this returns; send_outbox_item sees to that with its
// SpoolFile. The parameters are taken by value because the coroutine uses them after it has been
// suspended.
awaitable<model::Result<void>> send_mime_file(std::shared_ptr<eas::EasClient> client, ComposeCommand command,
                                              std::string client_id, bool save_in_sent,
                                              std::filesystem::path path) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) co_return std::unexpected(eas::from_eas(eas::EasError::io(ec)));
  // Tested before the request starts, so an oversized message never reaches the server.
  if (length >= kMaxEasMime) co_return std::unexpected(too_large());
  const eas::Element element = command_element(command, client_id, save_in_sent);
  auto body = eas::mime_upload_body(element, path);
  if (!body) co_return std::unexpected(eas::from_eas(body.error()));
  eas::RequestOptions options;
  // The length sent is that of the whole body, command element included, while the timeout goes by
  // the mail file alone.
  options.body_length = (*body)->length();
  options.timeout = send_timeout(length);
  const std::string name(command_name(command));
  auto posting = client->post_stream(name, *body, options);
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(eas::from_eas(answer.error()));
  // The server answers a send it has accepted with an empty body; a document comes back when there
  // is something to report.
  if (answer->body.empty()) co_return model::Result<void>{};
  auto doc = eas::wbxml::decode(std::span<const std::uint8_t>(answer->body.data(), answer->body.size()));
  if (!doc) co_return std::unexpected(eas::from_eas(eas::EasError(eas::EasError::Wbxml{doc.error()})));
  const std::optional<std::uint32_t> status = doc->child_u32(kComposePage, kStatus);
  // A document without a Status is taken as success too. Treating it as an error could make the
  // outbox send the same mail again.
  if (!status || *status == 1) co_return model::Result<void>{};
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
  // The spool is created open to its owner only. One that exists already is accepted at this point
  // and examined below.
  if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(model::AppError::from_errno(errno));
  struct stat st {};
  // A spool that is a link or not a folder is not used: the mail would go where it points.
  if (::lstat(spool.c_str(), &st) != 0) return std::unexpected(model::AppError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return model::fail(model::ErrorKind::Io, "the spool is not a folder");
  return spool;
}

// Carries one draft from its row to the server. It changes nothing in the store: the receipt names
// the source message and verb, and outbox_pass records them once the mail is out. An error at any
// step is returned to the pass, which decides whether to try again.
awaitable<model::Result<SendReceipt>> send_outbox_item(std::shared_ptr<Engine> engine,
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

  // A draft counts as an answer only with both a source message and a mode other than New;
  // otherwise it goes out as plain SendMail.
  const bool answers = draft->source_message_id && draft->mode != model::ComposeMode::New;
  std::optional<std::string> html;
  std::vector<std::int64_t> referenced;
  if (draft->html) {
    html = model::outgoing_html(*draft->html, rt->account_id, draft_id, draft->attachments, answers);
    referenced = model::referenced_inline_attachments(*draft->html, rt->account_id, draft_id, draft->attachments);
  }
  std::vector<ComposeAttachment> attachments;
  for (const model::DraftAttachment& a : draft->attachments) {
    // An inline picture that the HTML no longer mentions is left out. A draft without HTML has no
    // references, so all its inline attachments are dropped.
    if (a.inline_ && std::find(referenced.begin(), referenced.end(), a.id) == referenced.end()) continue;
    auto blob = co_await blocking(*engine, [&] { return store::draft_attachment_blob(st, draft_id, a.id); });
    if (!blob) co_return std::unexpected(blob.error());
    // Only inline parts get a content id, the name by which the HTML refers to them.
    attachments.push_back(
        ComposeAttachment{*blob, a.name, a.mime, a.inline_ ? a.content_id : std::optional<std::string>()});
  }

  ComposeCommand command = SendMailCommand{};
  std::optional<std::pair<std::int64_t, model::LastVerb>> verb;
  if (answers) {
    const std::int64_t source = *draft->source_message_id;
    auto detail = co_await blocking(*engine, [&] { return store::message_detail(st, source); });
    if (!detail) co_return std::unexpected(detail.error());
    auto folder = co_await blocking(*engine, [&] { return store::get_folder(st, detail->summary.folder_id); });
    if (!folder) co_return std::unexpected(folder.error());
    // Smart replies and forwards name their source by server ids. A missing one cannot be mended
    // by trying again, and Invalid makes the failure final.
    if (!folder->server_id) co_return model::fail(model::ErrorKind::Invalid, "source message is in a local folder");
    if (!detail->server_id) co_return model::fail(model::ErrorKind::Invalid, "source message has no server id");
    switch (draft->mode) {
      case model::ComposeMode::Forward:
        command = SmartForwardCommand{*folder->server_id, *detail->server_id};
        verb.emplace(source, model::LastVerb::Forward);
        break;
      case model::ComposeMode::ReplyAll:
        command = SmartReplyCommand{*folder->server_id, *detail->server_id};
        verb.emplace(source, model::LastVerb::ReplyToAll);
        break;
      default:
        command = SmartReplyCommand{*folder->server_id, *detail->server_id};
        verb.emplace(source, model::LastVerb::ReplyToSender);
        break;
    }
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

  auto spool = ensure_spool_dir(engine->config().data_dir);
  if (!spool) co_return std::unexpected(spool.error());
  // Account 3, draft 17 and revision 2 give "a3-d17-r2.eml". remove_stale_spool_files finds such
  // files by the start of this name, so the two must change together.
  const std::filesystem::path file =
      *spool / fmt::format("a{}-d{}-r{}.eml", rt->account_id, draft_id, draft->revision);
  // A retry of the same revision repeats this id, by which a server can recognise a message it
  // already has; a new revision gets a new id.
  const std::string client_id = fmt::format("k{}d{}r{}", rt->account_id, draft_id, draft->revision);

  // Taken before the file is written and held until the upload ends, so a message that waits for
  // its turn does not yet occupy the spool.
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return std::unexpected(model::AppError::cancelled());
  // Removed however the send ends, an abandoned one (the account stopping) included.
  struct SpoolFile {
    std::filesystem::path path;
    ~SpoolFile() {
      // With an error code remove() reports a failure instead of throwing, which a destructor must
      // not do.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } const spool_file{file};

  const std::string host = host_from_url(rt->eas->config().url);
  model::Result<void> outcome;
  // Turned into an Invalid error, an exception from the writer marks this one draft as failed. Let
  // through, it would end the account's outbox loop and leave the row at Sending.
  try {
    outcome = co_await blocking(*engine, [&] { return write_mime_file(std::move(message), file, host); });
  } catch (const std::exception& e) {
    outcome = model::fail(model::ErrorKind::Invalid, fmt::format("MIME writer: {}", e.what()));
  }
  if (outcome) {
    // The true asks the server to keep the copy in its sent folder.
    auto upload = send_mime_file(rt->eas, command, client_id, true, file);
    outcome = co_await std::move(upload);
  }
  permit->release();
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return SendReceipt{verb};
}

// Deletes the spool files an earlier run left for this account. The "-d" belongs to the prefix so
// that account 1 does not match the files of account 12. A missing spool only sets ec and leaves
// the loop nothing to visit.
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

// The delay doubles with the attempts: 30 seconds at 0, one minute at 1, four minutes at 3. From 6
// on it stays at 32 minutes, and the cap also keeps the shift small.
std::int64_t next_retry_at(std::int64_t now, std::uint32_t attempts) {
  return now + (kStoreRetryMs << std::min<std::uint32_t>(attempts, 6));
}

// Final failures are those a repeat would not cure; every other error is retried. Server errors
// are told apart by the word "status" in their message, so rewording those messages changes what
// is retried.
bool is_final_send_failure(const model::AppError& e) {
  return e.kind == model::ErrorKind::Notfound || e.kind == model::ErrorKind::Invalid ||
         (e.kind == model::ErrorKind::Server && e.message.find("status") != std::string::npos);
}

// Goes through the outbox once and returns the time to wait before the next pass. deps and memory
// are references, so the caller must keep both until the pass has ended.
awaitable<std::chrono::milliseconds> outbox_pass(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt,
                                                 const OutboxDeps& deps, OutboxMemory& memory) {
  store::Store& st = *rt->store;
  const auto store_failed = [&](const model::AppError& e) {
    trace(TraceLevel::Info, "engine", fmt::format("outbox: {}", e.message), {{"account", std::to_string(rt->account_id)}});
    return std::chrono::milliseconds(kStoreRetryMs);
  };
  const auto remove_sent = [&](std::int64_t id) {
    if (deps.remove_sent) return deps.remove_sent(id);
    return store::remove_sent_draft(st, id);
  };
  // Counts the rows afresh after each change, so that the event carries the number now in the
  // store and not one derived from the list read earlier.
  const auto changed = [&]() -> model::Result<void> {
    auto again = store::outbox_list(st);
    if (!again) return std::unexpected(again.error());
    engine->emit(backend::OutboxChanged{rt->account_id, static_cast<std::uint32_t>(again->size())});
    return {};
  };

  // Mail the server has taken whose row could not be removed: remove it now, never resend it.
  for (auto it = memory.sent_not_removed.begin(); it != memory.sent_not_removed.end();) {
    const std::int64_t id = *it;
    auto r = co_await blocking(*engine, [&] { return remove_sent(id); });
    // Ends the pass before any new mail is sent; the id stays in memory and is tried again after
    // the delay.
    if (!r) co_return store_failed(r.error());
    // erase() returns the next element, which is why the loop header has no increment.
    it = memory.sent_not_removed.erase(it);
    if (auto c = co_await blocking(*engine, changed); !c) co_return store_failed(c.error());
  }

  auto rows = co_await blocking(*engine, [&] { return store::outbox_list(st); });
  if (!rows) co_return store_failed(rows.error());
  rt->update_status([&](model::AccountSyncStatus& s) { s.outbox_pending = static_cast<std::uint32_t>(rows->size()); });
  const std::int64_t now = deps.now_ms();
  std::optional<std::int64_t> next_due;
  for (const model::OutboxEntry& row : *rows) {
    if (rt->stop.is_cancelled()) co_return std::chrono::milliseconds(kStoreRetryMs);
    if (row.state == model::OutboxState::Retrying) {
      // A retrying row without a recorded time counts as due at once.
      const std::int64_t due = row.next_attempt.value_or(0);
      if (now < due) {
        // Keeps the earliest time of the rows not yet due, from which the delay is worked out at
        // the end.
        next_due = std::min(next_due.value_or(due), due);
        continue;
      }
    } else if (row.state != model::OutboxState::Queued) {
      // Rows in other states, Sending and Failed among them, are passed over.
      continue;
    }
    const std::int64_t id = row.draft_id;
    // The row is marked before the send starts. Should the process end midway, it stays at
    // Sending, and this loop does not send the mail a second time.
    auto claimed = co_await blocking(*engine, [&] {
      return store::update_outbox_state(st, id, model::OutboxState::Sending, std::nullopt, std::nullopt);
    });
    if (!claimed) co_return store_failed(claimed.error());
    auto sending = deps.send(engine, rt, id);
    auto sent = co_await std::move(sending);
    if (sent) {
      auto removed = co_await blocking(*engine, [&] { return remove_sent(id); });
      if (!removed) {
        // The mail is out but its row remains; the remembered id lets the next pass remove the row
        // without sending.
        memory.sent_not_removed.insert(id);
        co_return store_failed(removed.error());
      }
      // The verb only marks the source message as answered or forwarded. The mail has gone, so a
      // failure to write it is ignored.
      if (sent->verb) {
        const std::int64_t message = sent->verb->first;
        const model::LastVerb verb = sent->verb->second;
        (void)co_await blocking(*engine, [&] { return store::write_set_last_verb(st, message, verb); });
      }
    } else {
      const std::string text = sent.error().message;
      const bool final_failure = is_final_send_failure(sent.error());
      const std::int64_t at = next_retry_at(now, row.attempts);
      // A final failure sets no time, so it does not shorten the wait.
      if (!final_failure) next_due = std::min(next_due.value_or(at), at);
      model::Result<void> w = co_await blocking(*engine, [&] {
        return final_failure ? store::update_outbox_state(st, id, model::OutboxState::Failed, std::nullopt, text)
                             : store::update_outbox_state(st, id, model::OutboxState::Retrying, at, text);
      });
      if (!w) co_return store_failed(w.error());
    }
    if (auto c = co_await blocking(*engine, changed); !c) co_return store_failed(c.error());
  }
  if (!next_due) co_return std::chrono::milliseconds(kIdleWaitMs);
  // The clock is read again because the sends took time. A retry that is already overdue gives a
  // negative delay, which the minimum of one second replaces.
  const std::int64_t delay = *next_due - deps.now_ms();
  co_return std::chrono::milliseconds(delay <= 1000 ? 1000 : delay);
}

awaitable<void> run_outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt, OutboxDeps deps) {
  // Empty hooks get the real clock and the real send; remove_sent may stay empty, as outbox_pass
  // has its own fallback.
  if (!deps.now_ms) deps.now_ms = [] { return engine::now_ms(); };
  if (!deps.send) deps.send = send_outbox_item;
  // Must come before the first pass, since later it could delete the file of a send in progress.
  remove_stale_spool_files(engine->config().data_dir, rt->account_id);
  OutboxMemory memory;
  for (;;) {
    if (rt->stop.is_cancelled()) co_return;
    auto pass = outbox_pass(engine, rt, deps, memory);
    const std::chrono::milliseconds delay = co_await std::move(pass);
    // The timer and a wake both lead to another pass; only a stop ends the loop.
    auto wait = wait_stop_timer_or_wake(rt->stop, std::chrono::steady_clock::now() + delay, rt->outbox_wake);
    const WaitOutcome waited = co_await std::move(wait);
    if (waited == WaitOutcome::Stop) co_return;
  }
}

boost::asio::awaitable<void> outbox_task(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  auto task = run_outbox_task(std::move(engine), std::move(rt), OutboxDeps{});
  co_await std::move(task);
}

}  // namespace morvane::engine
