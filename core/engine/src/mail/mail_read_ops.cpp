// Reading mail: the folder list, list pages of one folder and of the unified views, the
// per-sender remote-content choice, and message opening with the on-demand body fetch.
#include <fstream>
#include <iterator>

#include "morvane/eas/email.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/sortkey.hpp"
#include "morvane/store/unified.hpp"

#include "activesync/sync_apply.hpp"
#include "engine_utils.hpp"
#include "imap_channel/imap_rows.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "mail/display_jobs.hpp"
#include "mail/draft_rows.hpp"
#include "mail/lane_jobs.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::Result;

namespace {


// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

Result<void> store_body(store::Store& st, std::int64_t id, store::BodyKind kind, const std::string& text,
                        bool truncated) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  auto r = store::attach_body(st, id, kind, store::bytes_source(std::span(data, text.size())), truncated);
  if (!r) return model::fail(std::move(r.error()));
  return {};
}

// Asks for one inline image of a message for display and drops the answer: the request brings
// the message's other uncached inline parts in the same command (see attachment_file), and the
// page's own requests for them wait for it or find them cached.
asio::awaitable<void> download_inline_parts(std::shared_ptr<Engine> engine, std::int64_t account_id,
                                            std::int64_t message_id, std::int64_t attachment_id) {
  (void)co_await engine->attachment_display_path(account_id, message_id, attachment_id);
}

// The first inline part with a content id that an HTML body may show and that is not cached:
// small enough for a display fetch, with a reference to a part of the message over IMAP.
std::optional<std::int64_t> uncached_inline_part(const store::MessageDetail& detail) {
  if (!detail.html_path) return std::nullopt;
  for (const auto& a : detail.attachments) {
    if (!a.inline_ || !a.content_id || !a.file_reference || a.cached_path) continue;
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(a.size, 0)) > backend::kDisplayFetchCap) continue;
    if (parse_imap_ref(*a.file_reference)) return a.id;
  }
  return std::nullopt;
}

}  // namespace

backend::Op<std::vector<model::Folder>> Engine::folders_list(std::int64_t account_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return model::fail(std::move(st.error()));
  co_return co_await run_store(*lanes_, lane::interactive, [&]() -> Result<std::vector<model::Folder>> {
    auto folders = store::list_folders(**st);
    if (!folders) return folders;
    // The drafts saved here count in the Drafts folder that lists them.
    auto drafts = store::folder_id_by_kind(**st, model::FolderKind::Drafts);
    if (!drafts) return model::fail(std::move(drafts.error()));
    if (!*drafts) return folders;
    auto n = store::saved_draft_count(**st);
    if (!n) return model::fail(std::move(n.error()));
    for (auto& f : *folders) {
      if (f.id == **drafts) f.total += *n;
    }
    return folders;
  });
}

backend::Op<model::Page<model::MessageSummary>> Engine::messages_page(model::MessagesPageReq req) {
  auto st = stores_->get(req.account_id);
  if (!st) co_return model::fail(std::move(st.error()));
  auto drafts_folder =
      co_await run_store(*lanes_, lane::interactive, [&] { return store::folder_id_by_kind(**st, model::FolderKind::Drafts); });
  if (!drafts_folder) co_return model::fail(std::move(drafts_folder.error()));
  if (*drafts_folder != req.folder_id) {
    auto job = page_job(lanes_, *st, req.folder_id, req.sort, req.offset, req.limit);
    co_return co_await lanes_->run(lane::interactive, std::nullopt, std::move(job));
  }
  auto saved = co_await run_store(*lanes_, lane::interactive, [&] { return store::saved_drafts(**st); });
  if (!saved) co_return model::fail(std::move(saved.error()));
  std::vector<model::MessageSummary> rows;
  for (const auto& d : *saved) rows.push_back(draft_row(d, req.folder_id));
  const StoredWindow w = stored_window(static_cast<std::uint32_t>(rows.size()), req.offset, req.limit);
  auto job = page_job(lanes_, *st, req.folder_id, req.sort, w.offset, w.limit);
  auto stored = co_await lanes_->run(lane::interactive, std::nullopt, std::move(job));
  if (!stored) co_return stored;
  co_return drafts_folder_page(rows, req.offset, req.limit, std::move(*stored));
}

// The registry's unified page does the whole of it (its cursor slot, the seek of deep inbox
// pages, one read per store under the page deadline, the merge); it blocks, so it runs on the
// interactive lane's blocking pool.
backend::Op<model::Page<model::MessageSummary>> Engine::unified_page(model::UnifiedPageReq req) {
  store::Stores& stores = *stores_;
  auto work = [&]() -> Result<model::Page<model::MessageSummary>> {
    return store::unified_page(stores, req.view, req.sort, req.offset, req.limit);
  };
  co_return co_await run_store(*lanes_, lane::interactive, std::move(work));
}

backend::Op<void> Engine::remote_content_allow(std::int64_t account_id, model::RemoteContentAllow req) {
  auto st = stores_->get(account_id);
  if (!st) co_return model::fail(std::move(st.error()));
  std::string key = store::unicode_lower(store::trim_unicode(req.sender));
  co_return co_await run_store(*lanes_, lane::interactive,
                               [&] { return store::write_set_remote_content(**st, std::move(key), req.allow); });
}

backend::Op<model::MessageContent> Engine::message_get(std::int64_t account_id, std::int64_t id) {
  if (is_draft_row(id)) {
    // A saved draft's row in the Drafts folder: shown as it was saved.
    auto st = stores_->get(account_id);
    if (!st) co_return model::fail(std::move(st.error()));
    co_return co_await run_store(*lanes_, lane::interactive, [&]() -> Result<model::MessageContent> {
      auto d = store::get_draft(**st, -id);
      if (!d) return model::fail(std::move(d.error()));
      auto folder = store::folder_id_by_kind(**st, model::FolderKind::Drafts);
      if (!folder) return model::fail(std::move(folder.error()));
      return draft_content(*d, folder->value_or(0));
    });
  }
  auto found = runtime(account_id);
  if (!found) co_return model::fail(std::move(found.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*found);
  std::shared_ptr<store::Store> st = rt->store;
  Lanes& lanes = *lanes_;
  const auto reread = [&]() -> asio::awaitable<Result<store::MessageDetail>> {
    co_return co_await run_store(lanes, lane::interactive, [&] { return store::message_detail(*st, id); });
  };

  auto detail_job = message_detail_job(lanes_, st, id);
  auto first = co_await lanes.run(lane::interactive, std::nullopt, std::move(detail_job));
  if (!first) co_return model::fail(std::move(first.error()));
  store::MessageDetail detail = std::move(*first);
  const auto has_body = [&] { return detail.html_path || detail.text_path; };
  const std::int64_t folder_id = detail.summary.folder_id;
  // A server out of reach does not keep the message shut: it opens with what is stored, and
  // the body is fetched by a later opening.
  bool body_pending = false;
  const auto unreachable = [](const model::AppError& e) { return e.kind == model::ErrorKind::Network; };

  if (!has_body()) {
    const auto uid = parse_u32_text(detail.server_id);
    if (rt->imap && uid && folder_uses_imap(*rt, folder_id)) {
      auto job = imap_part_job(rt->imap, st, folder_id, *uid);
      auto body = co_await lanes.run(lane::fetch, std::nullopt, std::move(job));
      if (!body && !unreachable(body.error())) co_return model::fail(std::move(body.error()));
      body_pending = !body;
      if (body) {
        auto stored = co_await run_store(lanes, lane::interactive, [&]() -> Result<void> {
          if (body->html) {
            if (auto r = store_body(*st, id, store::BodyKind::Html, *body->html, body->html_truncated); !r) return r;
          }
          if (body->text) {
            if (auto r = store_body(*st, id, store::BodyKind::Text, *body->text, body->text_truncated); !r) return r;
          }
          return {};
        });
        if (!stored) co_return model::fail(std::move(stored.error()));
        auto again = co_await reread();
        if (!again) co_return model::fail(std::move(again.error()));
        detail = std::move(*again);
      }
    }
  }
  if (!has_body() && !body_pending && detail.server_id) {
    auto folder = co_await run_store(lanes, lane::interactive, [&] { return store::get_folder(*st, folder_id); });
    if (!folder) co_return model::fail(std::move(folder.error()));
    if (folder->server_id) {
      FetchTarget target = FetchItem{*folder->server_id, *detail.server_id};
      // HTML preferred; a server without it answers with the plain body.
      auto job = fetch_body_eas(rt, std::move(target), 2);
      auto props = co_await lanes.run(lane::fetch, std::nullopt, std::move(job));
      if (!props && !unreachable(props.error())) co_return model::fail(std::move(props.error()));
      body_pending = !props;
      std::optional<eas::EmailBody> body;
      if (props) body = eas::email_from_eas(*props).body;
      if (body) {
        const auto kind = body->body_type == 2 ? store::BodyKind::Html : store::BodyKind::Text;
        auto stored =
            co_await run_store(lanes, lane::interactive, [&] { return store_body(*st, id, kind, body->data, body->truncated); });
        if (!stored) co_return model::fail(std::move(stored.error()));
        auto again = co_await reread();
        if (!again) co_return model::fail(std::move(again.error()));
        detail = std::move(*again);
      }
    }
  }

  // The body's inline images over IMAP: their download starts now, beside the rest of the
  // answer, so that the page's requests for them find it under way or done.
  if (rt->imap && parse_u32_text(detail.server_id) && folder_uses_imap(*rt, folder_id)) {
    if (const auto part = uncached_inline_part(detail))
      lanes.spawn(lane::fetch, download_inline_parts(shared_from_this(), account_id, id, *part));
  }

  auto app_db = stores_->app_db_handle();
  auto allowed = co_await run_store(lanes, lane::interactive, [&]() -> Result<bool> {
    auto settings = app_db->settings();
    if (!settings) return model::fail(std::move(settings.error()));
    // allow_contacts is as strict as block: only recorded choices open remote content.
    if (settings->remote_content == model::RemoteContentPolicy::AllowAll) return true;
    return store::remote_content_allowed(*st, detail.summary.from.email);
  });
  if (!allowed) co_return model::fail(std::move(allowed.error()));

  std::vector<model::MessageAttachment> attachments;
  attachments.reserve(detail.attachments.size());
  for (const auto& a : detail.attachments) {
    attachments.push_back({a.id, a.name, a.mime, static_cast<std::uint64_t>(std::max<std::int64_t>(a.size, 0)),
                           a.inline_, a.content_id});
  }
  sanitize::ContentIdMap cids = collect_cid_urls(attachments, account_id, id);

  auto texts = co_await run_store(lanes, lane::interactive, [&] {
    return std::pair{read_text_file(detail.html_path), read_text_file(detail.text_path)};
  });

  std::optional<std::string> text = texts.second;
  auto fonts = fonts_;
  const bool allow_remote = *allowed;
  auto display = [html = std::move(texts.first), text = std::move(texts.second), fonts, cids = std::move(cids),
                  allow_remote]() mutable -> Result<std::optional<sanitize::DisplayDocument>> {
    const sanitize::FontPair pair{*fonts, kFontPlatform};
    return display_body_job(std::move(html), std::move(text), pair, cids, allow_remote);
  };
  auto shown = co_await lanes.run_cpu(std::move(display));
  if (!shown) co_return model::fail(std::move(shown.error()));

  model::MessageContent out;
  out.summary = std::move(detail.summary);
  out.to = std::move(detail.to);
  out.cc = std::move(detail.cc);
  out.bcc = std::move(detail.bcc);
  out.reply_to = std::move(detail.reply_to);
  out.meeting = std::move(detail.meeting);
  out.text = std::move(text);
  if (*shown) {
    out.html = std::move((*shown)->html);
    out.remote_content_blocked = (*shown)->remote_blocked;
  }
  out.remote_content_allowed = allow_remote;
  out.attachments = std::move(attachments);
  out.body_pending = body_pending;
  co_return out;
}

}  // namespace morvane::engine
