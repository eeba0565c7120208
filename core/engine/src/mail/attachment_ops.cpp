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
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "morvane/engine/engine.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"

#include "engine_utils.hpp"
#include "imap_channel/imap_rows.hpp"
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
    std::optional<std::uint64_t> most;
    if (announced > 0) most = announced + announced / 16 + 4096;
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
      most = std::min(most.value_or(backend::kDisplayFetchCap), backend::kDisplayFetchCap);
    }

    const std::pair<const store::Store*, std::int64_t> key{st.get(), attachment_id};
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
    }
    if (follow) {
      std::optional<PathResult> shared = co_await follow->recv();
      if (shared && (*shared || shared->error().kind != model::ErrorKind::Cancelled)) co_return std::move(*shared);
      if (attempt > 0) co_return model::fail(AppError::cancelled());
      continue;
    }

    DownloadLead lead{key, std::nullopt};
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
    const auto imap_ref = parse_imap_ref(reference);
    const auto uid = parse_u32_text(detail->server_id);
    const auto request_id = static_cast<std::uint64_t>(attachment_id);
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
