// The attachments of received messages: the cached blob's path, or a download (ActiveSync
// ItemOperations or an IMAP part fetch) into the account's private tmp folder that is then moved
// into the blob cache; and the copy of an attachment to a file the user chose.
//
// Concurrent calls for one uncached attachment share one download: the first runs it, the
// others wait for its answer.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/store/attachment_row.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"

#include "engine_utils.hpp"
#include "imap_channel/imap_rows.hpp"
#include "message_rows.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "mail/lane_jobs.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::AppError;
using model::Result;

namespace {

using PathResult = Result<fs::path>;

std::string random_tag() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<std::uint64_t> counter{0};
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
        static_cast<std::uint64_t>(store::now_ms());
  }
  return fmt::format("{:016x}", r);
}

// Downloads in flight, by store and attachment id; each entry lists the callers waiting for it.
struct Inflight {
  std::mutex mu;
  std::map<std::pair<const store::Store*, std::int64_t>, std::vector<runtime::ChannelSender<PathResult>>> waiting;
};
Inflight& inflight() {
  static Inflight* registry = new Inflight;
  return *registry;
}

// Held by the caller that runs a download: when it ends, however it ends (an abandoned caller
// included), the entry goes and every waiter gets the answer ("cancelled" when there is none).
struct DownloadLead {
  std::pair<const store::Store*, std::int64_t> key;
  std::optional<PathResult> answer;
  ~DownloadLead() {
    std::vector<runtime::ChannelSender<PathResult>> waiters;
    {
      std::lock_guard lock(inflight().mu);
      auto it = inflight().waiting.find(key);
      if (it != inflight().waiting.end()) {
        waiters = std::move(it->second);
        inflight().waiting.erase(it);
      }
    }
    for (auto& w : waiters) w.try_send(answer ? *answer : PathResult(model::fail(AppError::cancelled())));
  }
};

// Removes the path when the scope ends unless dismissed.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// What an ActiveSync part's content tells of its server's size figures: the part's own size
// becomes the measured one, and the first part that tells which kind of figure the server gives
// settles it for the account; when they are encoded sizes, every part not yet fetched (not an
// IMAP part) gets the size its figure decodes to, as the parts of later syncs do.
Result<void> learn_from_fetched_part(store::Store& st, std::int64_t attachment_id, std::uint64_t figure,
                                     std::uint64_t measured) {
  auto known = store::kv_get(st, kAttachmentSizesKey);
  if (!known) return model::fail(std::move(known.error()));
  const auto kind = *known ? std::nullopt : server_size_kind(figure, measured);
  if (kind) {
    const bool encoded = *kind == SizeKind::Encoded;
    auto resized = store::resize_attachments(
        st, std::string(kAttachmentSizesKey), encoded ? "encoded" : "decoded",
        [&](const store::UncachedAttachment& a) -> std::optional<std::int64_t> {
          if (!encoded || a.id == attachment_id || (a.file_reference && parse_imap_ref(*a.file_reference)))
            return std::nullopt;
          store::AttachmentUpsert row;
          row.mime = a.mime;
          row.size = a.size;
          derive_decoded_sizes(std::span(&row, 1));
          return row.size;
        });
    if (!resized) return resized;
  }
  if (figure == measured) return {};
  return store::set_attachment_size(st, attachment_id, static_cast<std::int64_t>(
      std::min<std::uint64_t>(measured, std::numeric_limits<std::int64_t>::max())));
}

// Copies the downloaded file into the blob cache and removes it, whatever the copy gave.
PathResult cache_download_job(store::Store& st, std::int64_t attachment_id, const fs::path& downloaded) {
  RemoveOnExit remove{downloaded};
  const int fd = ::open(downloaded.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return model::fail(AppError::from_errno(errno));
  store::ByteSource source = [fd](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  };
  auto r = store::cache_attachment(st, attachment_id, source);
  ::close(fd);
  return r;
}

// A display fetch over IMAP brings the message's other inline parts that are not cached yet in
// the same command, up to these bounds: a page asks for all of them at once.
constexpr std::uint64_t kDisplayBatchBytes = std::uint64_t{16} << 20;
constexpr std::size_t kDisplayBatchParts = 200;

// The most bytes a part may decode to: the announced size with a margin (ActiveSync's is an
// estimate); for a display, never past the display cap.
std::optional<std::uint64_t> most_bytes(std::uint64_t announced, bool display) {
  std::optional<std::uint64_t> most;
  if (announced > 0) most = announced + announced / 16 + 4096;
  if (display) most = std::min(most.value_or(backend::kDisplayFetchCap), backend::kDisplayFetchCap);
  return most;
}

// cache_download_job for several downloaded files (attachment id, file), written in one go.
std::vector<PathResult> cache_downloads_job(store::Store& st, const std::vector<std::pair<std::int64_t, fs::path>>& files) {
  std::deque<RemoveOnExit> remove;
  std::vector<PathResult> out(files.size(), PathResult(model::fail(AppError::cancelled())));
  std::vector<std::pair<std::int64_t, store::ByteSource>> sources;
  std::vector<std::size_t> placed;
  std::vector<int> fds;
  for (std::size_t i = 0; i < files.size(); ++i) {
    remove.emplace_back().path = files[i].second;
    const int fd = ::open(files[i].second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      out[i] = model::fail(AppError::from_errno(errno));
      continue;
    }
    fds.push_back(fd);
    placed.push_back(i);
    sources.emplace_back(files[i].first, [fd](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
      }
    });
  }
  auto cached = store::cache_attachments(st, sources);
  for (const int fd : fds) ::close(fd);
  for (std::size_t k = 0; k < placed.size(); ++k) out[placed[k]] = std::move(cached[k]);
  return out;
}

}  // namespace

backend::Op<fs::path> Engine::attachment_path(std::int64_t account_id, std::int64_t message_id,
                                              std::int64_t attachment_id) {
  return attachment_file(account_id, message_id, attachment_id, false);
}

backend::Op<fs::path> Engine::attachment_display_path(std::int64_t account_id, std::int64_t message_id,
                                                      std::int64_t attachment_id) {
  return attachment_file(account_id, message_id, attachment_id, true);
}

backend::Op<fs::path> Engine::attachment_file(std::int64_t account_id, std::int64_t message_id,
                                              std::int64_t attachment_id, bool display) {
  auto found = runtime(account_id);
  if (!found) co_return model::fail(std::move(found.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*found);
  std::shared_ptr<store::Store> st = rt->store;
  Lanes& lanes = *lanes_;

  // A draft's attachment: the negated draft id stands in the message place. Its bytes are in the
  // store's blob folder already. The smallest id has no positive twin and names no draft.
  if (message_id < 0) {
    if (message_id == std::numeric_limits<std::int64_t>::min()) co_return model::fail(AppError::not_found("attachment"));
    auto find = [&] { return store::draft_attachment_blob(*st, -message_id, attachment_id); };
    co_return co_await run_store(lanes, lane::fetch, std::move(find));
  }

  // A cached part is answered from its own row: a page asks for each of its images, and the
  // whole message's detail read for each would cost as much again per image.
  auto one = co_await run_store(lanes, lane::fetch, [&] { return store::message_attachment(*st, message_id, attachment_id); });
  if (one && *one && (*one)->cached_path) {
    std::error_code ec;
    if (fs::is_regular_file(*(*one)->cached_path, ec)) co_return *(*one)->cached_path;
  }

  // A caller that waited on a download which ended without an answer (its caller went away)
  // tries once more itself.
  for (int attempt = 0;; ++attempt) {
    auto detail = co_await run_store(lanes, lane::fetch, [&] { return store::message_detail(*st, message_id); });
    if (!detail) co_return model::fail(std::move(detail.error()));
    const store::AttachmentRow* row = nullptr;
    for (const auto& a : detail->attachments) {
      if (a.id == attachment_id) row = &a;
    }
    if (!row) co_return model::fail(AppError::not_found("attachment"));
    if (row->cached_path) {
      std::error_code ec;
      if (fs::is_regular_file(*row->cached_path, ec)) co_return *row->cached_path;
    }
    if (!row->file_reference) co_return model::fail(AppError::not_found("attachment has no server reference"));
    // The server's answer is held to the size the message announced (ActiveSync's is an
    // estimate, hence the margin); a display fetches only small parts, within the budget.
    const auto announced = static_cast<std::uint64_t>(std::max<std::int64_t>(row->size, 0));
    const std::optional<std::uint64_t> most = most_bytes(announced, display);
    std::optional<std::uint64_t> room;  // what the account's cache may still take, when bounded
    if (display) {
      if (announced > backend::kDisplayFetchCap)
        co_return model::fail(model::ErrorKind::Policy, "too large to fetch for display");
      auto budget = co_await run_store(lanes, lane::fetch, [&]() -> Result<std::optional<std::uint64_t>> {
        auto settings = stores_->app_db().settings();
        if (!settings) return model::fail(std::move(settings.error()));
        return settings->cache_budget_bytes;
      });
      if (!budget) co_return model::fail(std::move(budget.error()));
      if (*budget && st->evictable_bytes().load() + announced > **budget)
        co_return model::fail(model::ErrorKind::Policy, "the account's cache is full");
      if (*budget) room = **budget - std::min(**budget, st->evictable_bytes().load() + announced);
    }

    const std::pair<const store::Store*, std::int64_t> key{st.get(), attachment_id};
    const auto imap_ref = parse_imap_ref(*row->file_reference);
    const auto uid = parse_u32_text(detail->server_id);
    // The companions of a display fetch over IMAP: the message's other inline parts not cached
    // and not being fetched, each within the display cap, all within the batch's bounds and the
    // cache's room. Each is led here as its own download, so requests for them wait for it.
    struct Companion {
      const store::AttachmentRow* row;
      std::pair<std::string, std::string> ref;
    };
    std::vector<Companion> companions;
    std::optional<runtime::ChannelReceiver<PathResult>> follow;
    {
      std::lock_guard lock(inflight().mu);
      auto it = inflight().waiting.find(key);
      if (it != inflight().waiting.end()) {
        auto channel = runtime::make_channel<PathResult>(1);
        it->second.push_back(std::move(channel.first));
        follow.emplace(std::move(channel.second));
      } else {
        inflight().waiting.emplace(key, std::vector<runtime::ChannelSender<PathResult>>{});
      }
      std::uint64_t bytes = announced;
      for (const auto& a : detail->attachments) {
        if (follow || !display || !imap_ref || !rt->imap || !uid) break;
        if (companions.size() + 1 >= kDisplayBatchParts) break;
        if (a.id == attachment_id || !a.inline_ || !a.file_reference) continue;
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(a.size, 0));
        if (size > backend::kDisplayFetchCap || bytes + size > kDisplayBatchBytes) continue;
        if (room && bytes - announced + size > *room) continue;
        auto ref = parse_imap_ref(*a.file_reference);
        if (!ref || !valid_part_section(ref->first)) continue;
        if (a.cached_path) {
          std::error_code ec;
          if (fs::is_regular_file(*a.cached_path, ec)) continue;
        }
        if (!inflight().waiting.try_emplace({st.get(), a.id}).second) continue;
        bytes += size;
        companions.push_back({&a, std::move(*ref)});
      }
    }
    if (follow) {
      std::optional<PathResult> shared = co_await follow->recv();
      if (shared && (*shared || shared->error().kind != model::ErrorKind::Cancelled)) co_return std::move(*shared);
      if (attempt > 0) co_return model::fail(AppError::cancelled());
      continue;
    }

    DownloadLead lead{key, std::nullopt};
    std::deque<DownloadLead> companion_leads;
    for (const auto& c : companions) companion_leads.emplace_back().key = {st.get(), c.row->id};
    const fs::path tmp_dir = st->dir() / "tmp";
    const fs::path target =
        tmp_dir / fmt::format("a{}-m{}-x{}-{}.part0", account_id, message_id, attachment_id, random_tag());
    RemoveOnExit leftover{target};
    auto made = co_await run_store(lanes, lane::fetch, [&] { return store::create_private_dirs(tmp_dir); });
    if (!made) {
      lead.answer = model::fail(std::move(made.error()));
      co_return *lead.answer;
    }

    std::weak_ptr<Engine> weak = weak_from_this();
    EmitFn emit = [weak](backend::CoreEvent ev) {
      if (auto e = weak.lock()) e->emit(std::move(ev));
    };
    const std::string reference = *row->file_reference;
    const auto request_id = static_cast<std::uint64_t>(attachment_id);
    if (!companions.empty()) {
      // One command for the part and its companions; each part then goes into the cache. When
      // the command fails, the companions' requests fetch their own parts, and this one its own.
      std::vector<PartDownload> parts{{imap_ref->first, imap_ref->second, target, most}};
      std::deque<RemoveOnExit> leftovers;
      for (const auto& c : companions) {
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(c.row->size, 0));
        parts.push_back({c.ref.first, c.ref.second,
                         tmp_dir / fmt::format("a{}-m{}-x{}-{}.part0", account_id, message_id, c.row->id, random_tag()),
                         most_bytes(size, true)});
        leftovers.emplace_back().path = parts.back().target;
      }
      auto job = download_parts_imap(parts, rt->imap, st, detail->summary.folder_id, *uid);
      auto batch = co_await lanes.run(lane::fetch, std::nullopt, std::move(job));
      if (batch) {
        std::vector<PathResult> cached(parts.size(), PathResult(model::fail(AppError::not_found("message part not on the server"))));
        std::vector<std::pair<std::int64_t, fs::path>> received;
        std::vector<std::size_t> placed;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (!(*batch)[i]) continue;
          received.emplace_back(i == 0 ? attachment_id : companions[i - 1].row->id, parts[i].target);
          placed.push_back(i);
        }
        auto stored = co_await run_store(lanes, lane::fetch, [&] { return cache_downloads_job(*st, received); });
        for (std::size_t k = 0; k < placed.size(); ++k) cached[placed[k]] = std::move(stored[k]);
        for (std::size_t i = 0; i < companions.size(); ++i) companion_leads[i].answer = std::move(cached[i + 1]);
        lead.answer = std::move(cached[0]);
        co_return *lead.answer;
      }
      companion_leads.clear();
      ::unlink(target.c_str());
    }
    Result<std::uint64_t> downloaded = model::fail(AppError::cancelled());
    if (imap_ref && rt->imap && uid) {
      auto job = download_part_imap(target, rt->imap, st, detail->summary.folder_id, *uid, imap_ref->first,
                                    imap_ref->second, request_id, std::move(emit), most);
      downloaded = co_await lanes.run(lane::fetch, std::nullopt, std::move(job));
    } else {
      auto job = attachment_fetch_job(rt, reference, target, request_id, std::move(emit), most);
      downloaded = co_await lanes.run(lane::fetch, std::nullopt, std::move(job));
    }
    if (!downloaded) {
      lead.answer = model::fail(std::move(downloaded.error()));
      co_return *lead.answer;
    }
    if (!imap_ref) {
      // What is learnt only shapes the sizes shown: the content is kept whatever becomes of it.
      auto learnt = co_await run_store(
          lanes, lane::fetch, [&] { return learn_from_fetched_part(*st, attachment_id, announced, *downloaded); });
      if (!learnt)
        runtime::trace(runtime::TraceLevel::Warn, "engine",
                       fmt::format("attachment sizes not updated: {}", learnt.error().message),
                       {{"account", std::to_string(account_id)}});
    }
    lead.answer = co_await run_store(lanes, lane::fetch, [&] { return cache_download_job(*st, attachment_id, target); });
    co_return *lead.answer;
  }
}

backend::Op<void> Engine::attachment_fetch(std::int64_t account_id, std::int64_t message_id,
                                           std::int64_t attachment_id) {
  auto path = co_await attachment_path(account_id, message_id, attachment_id);
  if (!path) co_return model::fail(std::move(path.error()));
  co_return Result<void>{};
}

backend::Op<void> Engine::attachment_save(std::int64_t account_id, std::int64_t message_id,
                                          std::int64_t attachment_id, std::string dest_path,
                                          backend::SaveMode mode) {
  auto path = co_await attachment_path(account_id, message_id, attachment_id);
  if (!path) co_return model::fail(std::move(path.error()));
  const fs::path from = *path;
  const fs::path dest = dest_path;
  auto saved = co_await run_store(*lanes_, lane::fetch, [&] { return backend::save_copy(from, dest, mode); });
  if (!saved) co_return model::fail(std::move(saved.error()));
  co_return Result<void>{};
}

}  // namespace morvane::engine
